#pragma once
// The small value finder that reads the cloud's replies: a path of keys
// joined by "." looked up member by member, the value returned as written.

// A malloc'ed copy of the value at `path` (free it), or null. String values
// come without their quotes, escapes left as written; objects and arrays
// with their brackets; an empty key or an empty string value is never found.
// Each step after the first searches from the value found for the step
// before up to the end of the whole text, not only within that value.
// Never reads past the terminating zero of `json`.
char* utils_get_json_value(const char* path, const char* json);
