// Text-level helpers that find, read and patch XML elements by tag name without a parser.
// They find elements at any depth, count nesting only among tags of the wanted name, do not
// decode entities, and treat comments and declarations as tags with odd names. A wanted name
// without ":" also matches the same name written with a namespace prefix.
// Absence is answered by a null text, -1 or false; an in/out text is replaced only on success.
#pragma once

#include <string_view>

#include "platform/bstr.h"

// The first element of that name, whole (from its "<" to its closing ">") or only its content.
// The content of an empty element is an empty text. Null for a null or empty name or text, or
// when the element is not complete.
Bstr GetElementByTag(const char* name, const Bstr& text, bool contentOnly);

// The inner text of the outer element of an element text; leading blanks and line breaks are
// skipped, and when it holds elements, trailing text after the last of them becomes "\r\n".
Bstr GetElementText(const Bstr& element);

// The text between the first ">" and the next "<" as a number (optional "-", digits up to the
// first other character); -1 when there is none or it starts with anything else.
int GetElementInt(const Bstr& element);

// Ordinal comparison with white space at both ends ignored; a shorter text that is the start of
// the other sorts first. 0 when either text is null. The result is -1, 0 or 1.
int CompareTrimmed(const Bstr& a, const Bstr& b);

// False for a null text; true when it holds an "Error" element; otherwise true when no name is
// given, else whether it holds an element of that name.
bool HasErrorOrElement(const Bstr& text, const char* name);

// Inserts the new text right after the end tag of the first element of that name.
bool InsertAfterElement(const char* name, Bstr& text, const Bstr& newText);
// Inserts the new text right after the first tag of that name (of any kind).
bool InsertIntoElement(const char* name, Bstr& text, const Bstr& newText);
// Removes the first element of that name, from its start tag to its matching end tag.
bool DeleteElement(const char* name, Bstr& text);

// The text itself when it holds an "Errors" element; otherwise the skeleton (by default
// "<Errors ver =\"1.0\"></Errors>") with the text placed right after its "Errors" start tag.
// A null text gives the bare skeleton; a skeleton without an "Errors" element leaves the text
// as it was.
Bstr EnsureErrorsElement(Bstr text, const char* skeleton = nullptr);
