// Arbitrary bytes through the envelope scanner, the envelope readers and the tag helpers.
// The first byte picks a path; the rest is the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/XmlTagHelpers.h"
#include "xmlutil/TarnelEnvelope.h"
#include "xmlutil/XmlScanner.h"

// The trap ends the process when a result breaks a rule, so the fuzzer keeps the input. Calls with
// unused results are there to show that they return without a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kPaths[] = {
      "/TarnelDoc/TarnelRequest/kivoreq:RequestType/", "/TarnelDoc/*/", "/TarnelDoc/*/*",
      "/TarnelDoc/$", "/TarnelDoc/^", "/", "/$", "/a/a/a/", "/a/b/$", "/a/b/^", "/a/b"};
  if (size == 0) return 0;
  // The remainder keeps the index inside the 11 paths: a first byte of 13 picks index 2.
  const char* path = kPaths[data[0] % (sizeof kPaths / sizeof kPaths[0])];
  // An input of one byte gives an empty text, never a null one.
  const Bstr text = std::string(reinterpret_cast<const char*>(data + 1), size - 1);

  std::size_t cursor = 0;
  XmlToken tok;
  while (NextXmlTag(*text, cursor, tok)) {
    // A token must hold at least one character and lie inside the text.
    if (tok.start >= tok.end || tok.end > text->size()) __builtin_trap();
  }
  std::size_t end = 0;
  Bstr got = GetXmlPath(text, path, &end);
  if (got && end > text->size()) __builtin_trap();
  XmlPathExists(text, path);
  Bstr inserted = InsertXmlAtPath(text, std::string("<x/>"), path);
  // Inserting may only add characters.
  if (inserted && inserted->size() < text->size()) __builtin_trap();
  GetRootName(text);
  std::vector<Bstr> kids;
  GetRootChildren(text, kids);
  uint32_t id = 0;
  GetNotifyId(text, id);
  int32_t lvl2 = 0;
  GetLvl2Id(text, lvl2);
  IsRequestType(text, "Copy");
  Bstr env = text;
  AddClientLibMachId(env, 1);
  AddRequestParams(env, text, true);

  for (const char* name : {"a", "Error", "x:a", "TarnelDoc"}) {
    Bstr whole = GetElementByTag(name, text, false);
    Bstr content = GetElementByTag(name, text, true);
    // Content can be found only where the whole element is.
    if (content && !whole) __builtin_trap();
    GetElementText(whole);
    GetElementInt(content);
    // A fresh copy for this name; the three edits below then work on each other's result.
    Bstr edit = text;
    InsertAfterElement(name, edit, std::string("<y/>"));
    InsertIntoElement(name, edit, std::string("<y/>"));
    DeleteElement(name, edit);
  }
  GetElementText(text);
  GetElementInt(text);
  CompareTrimmed(text, std::string(" a "));
  HasErrorOrElement(text, "a");
  EnsureErrorsElement(text);
  return 0;
}
