#pragma once
// Looks at a frame's text before it is parsed: its size, and the id to answer a refusal with.
#include <QString>

#include <optional>

namespace framescan {

// The length of `text` in UTF-8, without making it.
qint64 utf8Length(const QString& text);
// The number in the top-level "id" member of a JSON object, found by skipping over the other
// members without parsing them; nullopt when there is none or the text is no object.
std::optional<double> peekId(const QString& text);

} // namespace framescan
