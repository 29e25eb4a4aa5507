#pragma once
// RapidJSON as this project includes it. Its asserts are off: a lone surrogate escape
// ("\udc00") is carried into UTF-16 as one unit, where the message rules refuse it,
// instead of stopping the program.
#ifndef RAPIDJSON_ASSERT
#define RAPIDJSON_ASSERT(x) ((void)0)
#endif
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
