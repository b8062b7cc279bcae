// Device-API values as the codecs render them, in the envelopes the router delivers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "apixdr/XdrCodecs.h"
#include "apixdr/XdrStream.h"
#include "apixdr/XdrTypes.h"

// The value encoded and decoded again: its XML as the codecs render it.
template <class T>
std::string Render(int (*proc)(XdrStream*, void*), T& value) {
  std::vector<uint8_t> buf(65535);
  XdrStream enc;
  enc.Reset(XdrStream::kEncode, buf.data(), 65535);
  EXPECT_TRUE(proc(&enc, &value));
  XdrStream dec;
  dec.Reset(XdrStream::kDecode, buf.data(), static_cast<uint16_t>(enc.m_nBytesDone));
  EXPECT_TRUE(proc(&dec, nullptr));
  const std::string xml = dec.GetXml();
  XdrStream f;
  f.Reset(XdrStream::kFree, nullptr, 0);
  proc(&f, dec.m_pRootObject);
  std::free(dec.m_pRootObject);
  return xml;
}

// A notification as the router delivers it.
inline std::string Notification(const std::string& type, const std::string& xml) {
  return "<TarnelDoc>\n\t<TarnelNotifyResponse xmlns:kivores = \"" + type +
         ".xsd\" ver = \"1.0\">\n\t\t<kivores:ResponseType>" + type +
         "</kivores:ResponseType>\n\t\t<kivores:ReturnValueList>" + xml +
         "\n\t\t</kivores:ReturnValueList>\n\t</TarnelNotifyResponse>\n</TarnelDoc>\n";
}

// An answer: the request kept, then the response.
inline std::string Answer(const std::string& requestType, const std::string& params, const std::string& responseType,
                          const std::string& xml) {
  return "<TarnelDoc>\n\t<TarnelRequest xmlns:kivoreq = \"" + requestType +
         ".xsd\">\n\t\t<kivoreq:RequestType>" + requestType + "</kivoreq:RequestType>\n\t\t<kivoreq:ParameterList>" +
         params + "</kivoreq:ParameterList>\n\t</TarnelRequest>\n\t<TarnelResponse xmlns:kivores = \"" + responseType +
         ".xsd\" ver = \"1.0\">\n\t\t<kivores:ResponseType>" + responseType +
         "</kivores:ResponseType>\n\t\t<kivores:ReturnValueList>" + xml +
         "\n\t\t</kivores:ReturnValueList>\n\t</TarnelResponse>\n</TarnelDoc>\n";
}
