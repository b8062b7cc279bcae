// Device-API values written as requests in the codecs' XML layout (tests and benchmarks), and a
// converter host that keeps the bytes of each call.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "apixdr/XdrTables.h"
#include "service/TarnelDocTexts.h"
#include "service/XmlRequest.h"
#include "xmlutil/XmlScanner.h"

namespace request_render {

using namespace apixdr;

// Reports commOK so that SendRequest's state check lets device calls through, then records what
// Call receives. Of the local actions, those that return a result report failure and the others do
// nothing, so this host suits device calls only.
struct CapturingHost : ConverterHost {
  std::vector<uint8_t> bytes;
  bool dataNull = false;
  int calls = 0;
  int32_t CommState() override { return machsvcs::commOK; }
  bool StartSession(const std::string&) override { return false; }
  void GetMachineStatus(const std::string&) override {}
  void GetSessionKey(const std::string&) override {}
  bool StopSession() override { return false; }
  bool Shutdown() override { return false; }
  void SetCommState(int32_t) override {}
  bool Disconnect() override { return false; }
  bool PostOutFromCore(const std::string&) override { return false; }
  bool RunFtp(const devlink::FtpRequest&, const std::string&) override { return false; }
  bool Call(const std::string&, devlink::RpcNotify* notify, const uint8_t* data, uint32_t length) override {
    ++calls;
    // Tells a call without parameters, which passes a null pointer, from one whose parameter list
    // encoded to zero bytes; bytes is empty in both cases.
    dataNull = data == nullptr;
    bytes.assign(data, data + length);
    // Returning true means the host has taken the notify object, so it must be freed here:
    // DeviceApiRequest no longer touches it.
    delete notify;
    return true;
  }
  void ResultsIn(devlink::RpcNotify* notify) override { delete notify; }
};

// A value's rendering: the attributes of the element that holds it, and its content.
struct Rendered {
  // attrs starts with a space when it is not empty, so it can follow the tag name directly.
  std::string attrs, content;
};

// Declared ahead because RenderForm and RenderValue call each other for nested types.
inline Rendered RenderValue(const XdrTypeInfo* t, const uint8_t* p);

inline std::string Number(long long v) { return std::to_string(v); }

// Renders a field by its form, with p at the field's own storage and not at the start of the
// struct that holds it.
inline Rendered RenderForm(const XdrField& f, const uint8_t* p) {
  Rendered r;
  switch (f.form) {
    case XdrForm::Plain:
      return RenderValue(f.type, p);
    case XdrForm::Sequence: {
      // The element type does not matter for this view: elements are reached by byte offset, so
      // item 3 of an 8-byte type is read at offset 24.
      auto* seq = reinterpret_cast<const XdrSeq<uint8_t>*>(p);
      // This attribute makes CXmlRequest::Walk write the count in front of the items.
      r.attrs = " array=\"true\"";
      for (uint16_t i = 0; i < seq->count; ++i) {
        Rendered item = RenderValue(f.type, seq->elements + size_t(i) * f.elemSize);
        r.content += "<value" + item.attrs + ">" + item.content + "</value>";
      }
      return r;
    }
    case XdrForm::FixedArray:
      // The length is fixed by the type, so no array attribute is set and no count is encoded.
      for (uint32_t i = 0; i < f.bound; ++i) {
        Rendered item = RenderValue(f.type, p + size_t(i) * f.elemSize);
        r.content += "<value" + item.attrs + ">" + item.content + "</value>";
      }
      return r;
    case XdrForm::Bytes: {
      auto* b = reinterpret_cast<const XdrBytesForm*>(p);
      // Two digits and the terminating zero: byte 10 becomes "0a".
      char hex[3];
      for (uint16_t i = 0; i < b->length; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", b->data[i]);
        r.content += hex;
      }
      return r;
    }
    case XdrForm::String: {
      // A null string pointer is rendered like an empty string.
      std::string s = *reinterpret_cast<char* const*>(p) != nullptr ? *reinterpret_cast<char* const*>(p) : "";
      // Blank text is dropped when a request loads: a string of blanks only goes as CDATA.
      bool blank = !s.empty() && s.find_first_not_of(" \t\r\n") == std::string::npos;
      r.content = blank ? "<![CDATA[" + s + "]]>" : XmlEscape(s);
      return r;
    }
    case XdrForm::Void:
      return r;
    default:
      std::fprintf(stderr, "%s: a form the request layout cannot carry\n", f.name);
      return r;
  }
}

inline std::string RenderField(const XdrField& f, const uint8_t* p) {
  Rendered r = RenderForm(f, p);
  return "<" + std::string(f.name) + r.attrs + ">" + r.content + "</" + f.name + ">";
}

// Renders a value by its type kind and goes through RenderForm or RenderField for the parts it
// contains. p must point to a value with the memory layout that t describes.
inline Rendered RenderValue(const XdrTypeInfo* t, const uint8_t* p) {
  Rendered r;
  switch (t->kind) {
    case XdrKind::Primitive: {
      char text[64] = "";
      switch (t->prim) {
        case XdrPrim::Boolean: return {"", *reinterpret_cast<const int32_t*>(p) ? "true" : "false"};
        case XdrPrim::Enum:
        case XdrPrim::LongInteger: return {"", Number(*reinterpret_cast<const int32_t*>(p))};
        case XdrPrim::Integer: return {"", Number(*reinterpret_cast<const int16_t*>(p))};
        case XdrPrim::LongNatural: return {"", Number(*reinterpret_cast<const uint32_t*>(p))};
        case XdrPrim::Natural: return {"", Number(*reinterpret_cast<const uint16_t*>(p))};
        case XdrPrim::ShortInteger: return {"", Number(*reinterpret_cast<const int8_t*>(p))};
        case XdrPrim::ShortNatural: return {"", Number(*reinterpret_cast<const uint8_t*>(p))};
        case XdrPrim::Float:
          // Nine significant digits are enough to get the same float back when the text is parsed.
          std::snprintf(text, sizeof text, "%.9g", double(*reinterpret_cast<const float*>(p)));
          return {"", text};
        default:
          std::fprintf(stderr, "%s: a primitive without a request form\n", t->name);
          return r;
      }
    }
    case XdrKind::Enum: {
      int32_t v = *reinterpret_cast<const int32_t*>(p);
      std::string name = XdrEnumValueName(t, v);
      // The number is what gets encoded, as the text of the inner element; the element name only
      // shows which enumeration value it is.
      r.content = "<" + name + ">" + Number(v) + "</" + name + ">";
      return r;
    }
    case XdrKind::Struct:
      // Fields go out in declaration order, which must match the order of the encoded bytes.
      for (uint32_t i = 0; i < t->fieldCount; ++i) r.content += RenderField(t->fields[i], p + t->fields[i].offset);
      return r;
    case XdrKind::Union: {
      const XdrField& disc = t->fields[0];
      r.content = RenderField(disc, p + disc.offset);
      int32_t v = *reinterpret_cast<const int32_t*>(p + disc.offset);
      // arm is an index into the type's fields, not a discriminant value. It starts as the default
      // arm and is replaced when the discriminant matches an entry. A negative index means no
      // field, and the wrapper element is then written empty.
      int32_t arm = t->defaultArm;
      for (uint32_t i = 0; i < t->armCount; ++i)
        if (t->arms[i].value == v) arm = t->arms[i].field;
      // Built with an explicit length, so the wrapper name ends at wrapperLen whether or not a
      // zero follows.
      std::string wrapper(t->wrapper, t->wrapperLen);
      r.content += "<" + wrapper + ">";
      if (arm >= 0) r.content += RenderField(t->fields[arm], p + t->fields[arm].offset);
      r.content += "</" + wrapper + ">";
      return r;
    }
    default:  // sequence, alias and string types: coded as their one field says
      return RenderForm(t->fields[0], p);
  }
}

// The namespace is the call name plus ".xsd", the same key under which AddSchemaToCache stores the
// schema. list is inserted as it stands, so it has to be the complete ParameterList element, or
// empty for a request without one.
inline std::string Request(const std::string& call, const std::string& list) {
  return "<TarnelDoc>\r\n\t<TarnelRequest xmlns:kivoreq = \"" + call + ".xsd\">\r\n\t\t<kivoreq:RequestType>" + call +
         "</kivoreq:RequestType>\r\n" + list + "\t</TarnelRequest>\r\n</TarnelDoc>\r\n";
}

}  // namespace request_render
