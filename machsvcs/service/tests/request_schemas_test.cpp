// Every device call of the catalogue: values made by the codecs' test support, written as
// requests in the codecs' XML layout, validate against the generated schema and convert to
// exactly the bytes the codec encodes.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "RealStringTable.h"
#include "XdrTestSupport.h"
#include "apixdr/XdrTables.h"
#include "service/TarnelDocTexts.h"
#include "service/XmlRequest.h"
#include "xmlutil/XmlScanner.h"

namespace {

using namespace apixdr;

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
    dataNull = data == nullptr;
    bytes.assign(data, data + length);
    delete notify;
    return true;
  }
  void ResultsIn(devlink::RpcNotify* notify) override { delete notify; }
};

// A value's rendering: the attributes of the element that holds it, and its content.
struct Rendered {
  std::string attrs, content;
};

Rendered RenderValue(const XdrTypeInfo* t, const uint8_t* p);

std::string Number(long long v) { return std::to_string(v); }

Rendered RenderForm(const XdrField& f, const uint8_t* p) {
  Rendered r;
  switch (f.form) {
    case XdrForm::Plain:
      return RenderValue(f.type, p);
    case XdrForm::Sequence: {
      auto* seq = reinterpret_cast<const XdrSeq<uint8_t>*>(p);
      r.attrs = " array=\"true\"";
      for (uint16_t i = 0; i < seq->count; ++i) {
        Rendered item = RenderValue(f.type, seq->elements + size_t(i) * f.elemSize);
        r.content += "<value" + item.attrs + ">" + item.content + "</value>";
      }
      return r;
    }
    case XdrForm::FixedArray:
      for (uint32_t i = 0; i < f.bound; ++i) {
        Rendered item = RenderValue(f.type, p + size_t(i) * f.elemSize);
        r.content += "<value" + item.attrs + ">" + item.content + "</value>";
      }
      return r;
    case XdrForm::Bytes: {
      auto* b = reinterpret_cast<const XdrBytesForm*>(p);
      char hex[3];
      for (uint16_t i = 0; i < b->length; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", b->data[i]);
        r.content += hex;
      }
      return r;
    }
    case XdrForm::String: {
      std::string s = *reinterpret_cast<char* const*>(p) != nullptr ? *reinterpret_cast<char* const*>(p) : "";
      // Blank text is dropped when a request loads: a string of blanks only goes as CDATA.
      bool blank = !s.empty() && s.find_first_not_of(" \t\r\n") == std::string::npos;
      r.content = blank ? "<![CDATA[" + s + "]]>" : XmlEscape(s);
      return r;
    }
    case XdrForm::Void:
      return r;
    default:
      ADD_FAILURE() << f.name << ": a form the request layout cannot carry";
      return r;
  }
}

std::string RenderField(const XdrField& f, const uint8_t* p) {
  Rendered r = RenderForm(f, p);
  return "<" + std::string(f.name) + r.attrs + ">" + r.content + "</" + f.name + ">";
}

Rendered RenderValue(const XdrTypeInfo* t, const uint8_t* p) {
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
          std::snprintf(text, sizeof text, "%.9g", double(*reinterpret_cast<const float*>(p)));
          return {"", text};
        default:
          ADD_FAILURE() << t->name << ": a primitive without a request form";
          return r;
      }
    }
    case XdrKind::Enum: {
      int32_t v = *reinterpret_cast<const int32_t*>(p);
      std::string name = XdrEnumValueName(t, v);
      r.content = "<" + name + ">" + Number(v) + "</" + name + ">";
      return r;
    }
    case XdrKind::Struct:
      for (uint32_t i = 0; i < t->fieldCount; ++i) r.content += RenderField(t->fields[i], p + t->fields[i].offset);
      return r;
    case XdrKind::Union: {
      const XdrField& disc = t->fields[0];
      r.content = RenderField(disc, p + disc.offset);
      int32_t v = *reinterpret_cast<const int32_t*>(p + disc.offset);
      int32_t arm = t->defaultArm;
      for (uint32_t i = 0; i < t->armCount; ++i)
        if (t->arms[i].value == v) arm = t->arms[i].field;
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

std::string Request(const std::string& call, const std::string& list) {
  return "<TarnelDoc>\r\n\t<TarnelRequest xmlns:kivoreq = \"" + call + ".xsd\">\r\n\t\t<kivoreq:RequestType>" + call +
         "</kivoreq:RequestType>\r\n" + list + "\t</TarnelRequest>\r\n</TarnelDoc>\r\n";
}

TEST(RequestSchemas, EveryCatalogueRequestConvertsToTheCodecsEncoding) {
  ASSERT_TRUE(CCallCatalogue::Process().Load(std::string(COPIER_BIN_DIR) + "/Support/CallData.csv", nullptr));
  CapturingHost host;
  CXmlRequest converter(&host, COPIER_BIN_DIR);
  std::mt19937 rng(1234);
  size_t checked = 0;
  for (const devlink::CallRow& row : CCallCatalogue::Process().Rows()) {
    if (row.program == 0x20000035 || row.program == 0x20000013) continue;
    SCOPED_TRACE(row.name);
    if (row.requestType.empty()) {
      Bstr request = Request(row.name, "");
      ASSERT_TRUE(converter.SendRequest(request)) << request.value_or("");
      EXPECT_TRUE(host.dataNull);
      continue;
    }
    const XdrTypeInfo* t = XdrFindType(row.requestType.c_str());
    ASSERT_NE(t, nullptr) << row.requestType;
    if (test::Unencodable(t)) continue;
    for (int round = 0; round < 12; ++round) {
      void* v = test::MakeValue(t, rng);
      test::Bytes expected;
      ASSERT_TRUE(test::Encode(t->proc, v, &expected)) << row.requestType;
      Rendered r = RenderValue(t, static_cast<const uint8_t*>(v));
      test::FreeValue(t, v);
      if (expected.size() > kEncodeBufferSize) continue;  // beyond the encoder's buffer
      std::string text =
          Request(row.name, "\t\t<kivoreq:ParameterList" + r.attrs + ">" + r.content + "</kivoreq:ParameterList>\r\n");
      Bstr request = text;
      host.bytes.clear();
      ASSERT_TRUE(converter.SendRequest(request)) << request.value_or("") << "\n" << text;
      ASSERT_EQ(test::Hex(host.bytes), test::Hex(expected)) << text;
      ++checked;
    }
  }
  EXPECT_GT(checked, 200u);
  CCallCatalogue::Process().Clear();
}

}  // namespace
