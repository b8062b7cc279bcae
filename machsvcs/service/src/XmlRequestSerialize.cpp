// Schema-driven encoding of a request's parameter list.
#include <cstdlib>
#include <cstring>

#include "apixdr/XdrPrimitives.h"
#include "common/Logger.h"
#include "service/ErrorText.h"
#include "service/TarnelDocTexts.h"
#include "service/XmlRequest.h"
#include "xmlutil/SecretMask.h"

namespace {

constexpr uint16_t kMaxString = 1024;
// The largest length a uint16_t can hold, so the cast in the VT_HEXBINARY case loses nothing once
// the size check has passed.
constexpr uint32_t kMaxBytes = 65535;

// Text of blanks only gives an empty string. For " 0 " both positions are 1, so one character is
// kept.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

}  // namespace

// Leaves the encoded parameters in buffer_ and their size in encoded_. On failure it returns false
// with an error added to requestText. A request without a ParameterList succeeds with zero bytes.
bool CXmlRequest::SerializeRequestData(std::string& requestText, const std::string& requestType,
                                       const xml::Document& request) {
  PostLogMessage(LOG_TYPE_TRACE, "CXMLRequest : SerializeRequestData : entered");
  encoded_ = 0;
  bool ok = false;
  // The type table of each request type is read once, until the schemas are reloaded.
  auto cached = typeTables_.find(requestType);
  xml::Document schema;
  if (cached != typeTables_.end()) {
    types_ = &cached->second;
  } else if (!(schema = xml::Document::Create()).load(apiPath_ + "/Schemas/" + requestType + ".xsd")) {
    const xml::ParseError& e = schema.parseError();
    machsvcs::AddErrorLines(requestText, 9033,
                            {machsvcs::ErrorText(9033, {machsvcs::HexNumber(e.errorCode), e.reason}),
                             machsvcs::ErrorText(9034, {std::to_string(e.line), std::to_string(e.linepos), e.srcText})});
  } else if (!schema.documentElement()) {
    machsvcs::AddError(requestText, 9035, machsvcs::ErrorText(9035));
  } else {
    // The entry is made only after the file has loaded and shown a root element, so a failed load
    // leaves no empty table behind and the next request tries the file again.
    CDataTypes& table = typeTables_[requestType];
    BuildDataTypes(schema.documentElement(), &table);
    types_ = &table;
  }
  if (types_ != nullptr) {
    result_ = true;
    failed_.clear();
    path_.clear();
    xml::Node root = request.documentElement();
    if (!root) {
      machsvcs::AddError(requestText, 9043, machsvcs::ErrorText(9043));
    } else {
      xml::Node req = CXMLDOMHelper::FindNode(root, "TarnelRequest");
      if (!req) req = CXMLDOMHelper::FindNode(root, "TarnelNotifyRequest");
      xml::Node list = req ? CXMLDOMHelper::FindNode(req, "ParameterList") : xml::Node();
      // The ParameterList itself is depth 0, its parameters are depth 1, and so on; EncodeNode
      // uses the depth as an index into path_.
      if (list) Walk(list, 0);
      if (result_) {
        ok = true;
      } else {
        std::string names;
        for (const std::string& n : failed_) names += (names.empty() ? "" : " ") + n;
        PostLogMessage(LOG_TYPE_ERROR, "CXmlRequest : SerializeRequestData : values failed", names);
        machsvcs::AddError(requestText, 9044, machsvcs::ErrorText(9044));
        // Values encoded before or after the failing one are discarded, so no partial parameter
        // list is left to send.
        encoded_ = 0;
      }
    }
  }
  // types_ points into typeTables_, which ReloadSchemas clears, so it is not kept beyond this
  // request.
  types_ = nullptr;
  if (ok) {
    PostLogMessage(LOG_TYPE_TRACE, "CXmlRequest : SerializeRequestData : succeeded");
  } else {
    PostLogMessage(LOG_TYPE_ERROR, "CXmlRequest : SerializeRequestData : failed", MaskSecrets(std::string_view(requestText)));
  }
  return ok;
}

// Visits the tree in document order, which is also the order of the encoded bytes. An array's
// count is written before its children, as XDR puts the length of a sequence in front: three value
// children give a 3, then the three values.
void CXmlRequest::Walk(const xml::Node& node, size_t depth) {
  EncodeNode(node, depth);
  if (node.nodeType() == xml::NodeType::Element && node.getAttribute("array")) {
    uint16_t count = uint16_t(node.childNodes().length());
    Encode([&](XdrStream* s) { return XdrNatural(s, &count); });
  }
  for (xml::Node child = node.firstChild(); child; child = child.nextSibling()) Walk(child, depth + 1);
}

void CXmlRequest::EncodeNode(const xml::Node& node, size_t depth) {
  xml::NodeType type = node.nodeType();
  CDataTypes::Cursor cursor;
  if (type == xml::NodeType::Element) {
    element_ = node.nodeName();
    // Cuts away the cursors of the sibling visited before. Coming back from depth 4 to an element
    // at depth 2 keeps entries 0 and 1, its ancestors, and its own cursor is then pushed as entry
    // 2.
    path_.resize(depth);
    if (depth == 0) {
      if (!types_->Start(&cursor)) {
        // The parameter list leads to no declared type: nothing can be encoded.
        PostLogMessage(LOG_TYPE_ERROR, "CXmlRequest : SerializeRequestData : the parameter list has no declared type");
        Failed();
        return;
      }
    } else {
      if (path_.size() < depth) return;  // below a parameter list without a type: failed already
      cursor = types_->Step(path_[depth - 1], element_);
    }
    path_.push_back(cursor);
  } else if (type == xml::NodeType::Text || type == xml::NodeType::CData) {
    if (depth == 0 || path_.size() < depth) return;
    // Text has no type of its own. In a parameter at depth 1 the text is at depth 2, so it reads
    // path_[1].
    cursor = path_[depth - 1];  // the parent element's
  } else {
    return;
  }
  const int32_t code = CDataTypes::Code(cursor);
  if (type == xml::NodeType::Element) {
    // An empty element has no text child, so EncodeValue would never run for it. XDR starts
    // strings and byte blocks with a four-byte length, so a long zero stands for the empty value.
    if ((code == VT_BSTR || code == VT_HEXBINARY) && !node.hasChildNodes()) {
      int32_t zero = 0;
      Encode([&](XdrStream* s) { return XdrLongInteger(s, &zero); });
    }
    return;
  }
  // Reached by text and CDATA only: an element's value is written when its text child is visited.
  EncodeValue(code, node.text());
}

void CXmlRequest::EncodeValue(int32_t code, const std::string& text) {
  const char* t = text.c_str();
  switch (code) {
    case VT_I1: {
      int8_t v = int8_t(std::atol(t));
      Encode([&](XdrStream* s) { return XdrShortInteger(s, &v); });
      break;
    }
    case VT_I2: {
      int16_t v = int16_t(std::atol(t));
      Encode([&](XdrStream* s) { return XdrInteger(s, &v); });
      break;
    }
    case VT_I4: {
      int32_t v = int32_t(std::atol(t));
      Encode([&](XdrStream* s) { return XdrLongInteger(s, &v); });
      break;
    }
    case VT_UI1: {
      uint8_t v = uint8_t(std::strtoul(t, nullptr, 10));
      Encode([&](XdrStream* s) { return XdrShortNatural(s, &v); });
      break;
    }
    case VT_UI2: {
      uint16_t v = uint16_t(std::strtoul(t, nullptr, 10));
      Encode([&](XdrStream* s) { return XdrNatural(s, &v); });
      break;
    }
    case VT_UI4: {
      uint32_t v = uint32_t(std::strtoul(t, nullptr, 10));
      Encode([&](XdrStream* s) { return XdrLongNatural(s, &v); });
      break;
    }
    case VT_R4: {
      float v = float(std::atof(t));
      Encode([&](XdrStream* s) { return XdrFloat(s, &v); });
      break;
    }
    case VT_R8: {
      double v = std::atof(t);
      Encode([&](XdrStream* s) { return XdrLongFloat(s, &v); });
      break;
    }
    case VT_BSTR: {
      // XdrString wants the address of a char pointer. The pointer leads into text, which outlives
      // the call because Encode runs the function at once.
      char* v = const_cast<char*>(t);
      Encode([&](XdrStream* s) { return XdrString(s, &v, kMaxString); });
      break;
    }
    case VT_BOOL: {
      // "false" and "0" are false, as the schema type reads them.
      std::string word = Trim(text);
      // Trimming comes first, so " 0 " also gives 0. Any other word, such as "true" or "1", gives
      // 1.
      int32_t v = word == "false" || word == "0" ? 0 : 1;
      Encode([&](XdrStream* s) { return XdrBoolean(s, &v); });
      break;
    }
    case VT_HEXBINARY: {
      std::vector<uint8_t> bytes;
      if (!ConvertHexToBin(text, &bytes) || bytes.size() > kMaxBytes) {
        PostLogMessage(LOG_TYPE_ERROR, "ConvertHexToBin returned false!!!");
        Failed();
        break;
      }
      uint8_t* data = bytes.data();
      uint16_t length = uint16_t(bytes.size());
      Encode([&](XdrStream* s) { return XdrBytes(s, &data, &length, kMaxBytes); });
      break;
    }
    // A type code without a case writes nothing and is not counted as a failure.
    default:
      break;
  }
}

// Each value gets a fresh stream over the unused rest of buffer_. With encoded_ at 12, a four-byte
// value lands at offset 12 and moves encoded_ to 16.
template <typename EncodeFn>
void CXmlRequest::Encode(EncodeFn encode) {
  XdrStream stream;
  stream.Reset(XdrStream::kEncode, buffer_ + encoded_, uint16_t(kEncodeBufferSize - encoded_));
  if (!encode(&stream)) Failed();
  encoded_ += stream.m_nBytesDone;
}

// Only records the failure: the walk goes on, so the log line names the other failing elements
// too. element_ is the element visited last, which for a text node is the one that holds it.
void CXmlRequest::Failed() {
  result_ = false;
  failed_.push_back(element_);
}
