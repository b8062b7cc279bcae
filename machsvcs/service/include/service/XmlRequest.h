// The request converter: takes each text the router sends to machine services, tells what it
// is, checks the link state, validates the request against its schema, serves local requests,
// and encodes device-API parameters from the schema into XDR for the RPC call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "link/RpcNotify.h"
#include "link/Tftp.h"
#include "platform/bstr.h"
#include "platform/xml.h"
#include "service/CallData.h"
#include "service/ClientBytes.h"
#include "service/DataTypes.h"

inline constexpr size_t kEncodeBufferSize = 1024;

// What the converter needs of the rest of machine services: the session controller, the
// document object's disconnect and the RPC layer.
class ConverterHost {
 public:
  virtual ~ConverterHost() = default;
  virtual int32_t CommState() = 0;
  virtual bool StartSession(const std::string& conxInfo) = 0;  // synchronous
  virtual void GetMachineStatus(const std::string& request) = 0;
  virtual void GetSessionKey(const std::string& request) = 0;
  virtual bool StopSession() = 0;                    // exit sequence first, synchronous
  virtual bool Shutdown() = 0;                       // synchronous
  virtual void SetCommState(int32_t state) = 0;      // with its notification
  virtual bool Disconnect() = 0;                     // from the router, synchronous
  virtual bool PostOutFromCore(const std::string& text) = 0;
  // Starts a transfer answered when it ends; false when none can start (one is running).
  virtual bool RunFtp(const devlink::FtpRequest& request, const std::string& requestText) = 0;
  // Rpc::Call with the bytes already encoded. On false the notify may have been delivered.
  virtual bool Call(const std::string& name, devlink::RpcNotify* notify, const uint8_t* data, uint32_t length) = 0;
  // A finished (or refused) device-API call, on the thread that finished it.
  virtual void ResultsIn(devlink::RpcNotify* notify) = 0;
  // What each client has waiting in the process; none when nothing is counted.
  virtual ClientBytes* Clients() { return nullptr; }
  // A client has gone: nothing more of it goes to the copier.
  virtual void ClientGone(const std::string&) {}
};

enum LocalRequest : int {
  kDeviceApi = 0,
  kConnectionInfo = 1,
  kGetMachineConfig = 2,
  kGetSessionKey = 3,
  kGetConnectionState = 4,
  kRunFTPCommand = 5,
  kShutdownTarnelMachSvcs = 6,
  kPrepareForSoftwareUpgrade = 7,
  kPrepareForReconnectPostSoftwareUpgrade = 8,
};
LocalRequest LocalRequestType(const std::string& typeName);

class CXmlRequest {
 public:
  CXmlRequest(ConverterHost* host, std::string apiPath);
  ~CXmlRequest();

  // The converter's entry. Afterwards the text is null (consumed or handed on) or holds what
  // goes back (an answer, or the request with its errors). False when an error was reported.
  bool SendRequest(Bstr& request);
  // Replaces the schema cache by an empty one.
  bool ReloadSchemas();
  // How many schema files were read into the cache.
  size_t SchemaLoads() const { return schemaLoads_; }

  // Encodes the parameter list of the loaded request from <API path>/Schemas/<type>.xsd into the
  // encode buffer. On failure the error goes into the request text and the result is false.
  bool SerializeRequestData(std::string& requestText, const std::string& requestType, const xml::Document& request);
  const uint8_t* EncodedData() const { return buffer_; }
  uint32_t EncodedLength() const { return encoded_; }

 private:
  bool AddSchemaToCache(std::string& text, const std::string& type);
  bool LocalRequestIn(LocalRequest kind, const std::string& type, Bstr& request);
  bool DeviceApiRequest(const std::string& type, Bstr& request);
  bool Fail(Bstr& request, int32_t number, const char* log);
  static void DeliverResult(void* context, void* reply, devlink::RpcNotify* notify);

  void Walk(const xml::Node& node, size_t depth);
  void EncodeNode(const xml::Node& node, size_t depth);
  void EncodeValue(int32_t code, const std::string& text);
  template <typename EncodeFn>
  void Encode(EncodeFn encode);
  void Failed();

  ConverterHost* host_;
  std::string apiPath_;
  xml::Document doc_;
  std::shared_ptr<xml::SchemaCache> schemas_;
  bool schemaAttached_ = false;
  size_t schemaLoads_ = 0;
  std::string kept_;  // the copy of the request that a device-API answer goes into
  CCallData cursor_;

  uint8_t buffer_[kEncodeBufferSize] = {};
  uint32_t encoded_ = 0;
  std::map<std::string, CDataTypes> typeTables_;  // by request type
  const CDataTypes* types_ = nullptr;             // the one in use
  std::vector<CDataTypes::Cursor> path_;  // the type lookup at each depth of the parameter list
  std::string element_;
  std::vector<std::string> failed_;
  bool result_ = true;
};
