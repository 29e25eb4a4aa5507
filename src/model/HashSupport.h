#pragma once
// Hash helpers that follow equality: an optional contributes whether it is present, then
// its value.
#include <QHash>
#include <optional>

template <class T>
size_t qHashOptional(size_t seed, const std::optional<T>& v)
{
    seed = qHashMulti(seed, v.has_value());
    return v ? qHashMulti(seed, *v) : seed;
}
