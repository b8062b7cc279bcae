// One RPC call to the copier, or one call from it, from request to delivery; codec binding.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "apixdr/XdrStream.h"
#include "platform/thread.h"

namespace devlink {

class RpcNotify;

}  // namespace devlink

// Object target of a notify (machine services' configuration sequences derive from it).
class CClientRpcNotify {
 public:
  virtual ~CClientRpcNotify() = default;
  virtual void RequestNotify(devlink::RpcNotify* notify) = 0;
  static void ReleaseRpcNotify(devlink::RpcNotify* notify);
};

namespace devlink {

using RpcMemberCallback = void (CClientRpcNotify::*)(RpcNotify* notify);
using RpcNotifyFunction = void (*)(void* context, void* replyObject, RpcNotify* notify);

enum RpcSerializeMode : int32_t { RpcNoSerialize = 0, RpcSerializeRequest = 1, RpcSerializeBoth = 2 };

enum RpcNotifyState : int32_t {
  eDataIsValid = 0,
  eRpcRequestTimeout = 2,
  eDataEmpty = 3,
  eNoDecodeRoutine = 4,
  eDecodeFailed = 5,
};

inline constexpr uint32_t kRpcNotifyTag = 0x29875639;

// How codec routines are reached: by type name ("CopyJobUnion" selects XdrCopyJobUnion), or
// null when there is none. Set once by machine services (or by a test).
using CodecResolver = std::function<XdrProc(const std::string& typeName)>;
void SetCodecResolver(CodecResolver resolver);
XdrProc FindCodec(const std::string& typeName);

class RpcNotify {
 public:
  // Window target.
  RpcNotify(win::HWND window, uint32_t message, uintptr_t wParam, void* replyStorage);
  // Object target.
  RpcNotify(CClientRpcNotify* object, RpcMemberCallback callback, uint32_t messageId,
            const std::string& replyTypeName);
  // Function target.
  RpcNotify(void* context, RpcNotifyFunction function, void* replyStorage);
  // Function target with a reply type name (the RPC server's).
  RpcNotify(void* context, RpcNotifyFunction function, const std::string& replyTypeName);
  virtual ~RpcNotify();
  RpcNotify(const RpcNotify&) = delete;
  RpcNotify& operator=(const RpcNotify&) = delete;

  virtual bool Initialize(const std::string& requestTypeName, const std::string& replyTypeName,
                          const void* requestData);
  bool Deserialize(const uint8_t* bytes, uint16_t length, uint32_t notificationNumber);
  void Deallocate();
  std::string GetResultXml() const;

  static bool IsRpcNotify(const void* pointer);

  // Fields (public: the RPC layer and machine services read and set them).
  uint32_t m_validityTag = kRpcNotifyTag;
  std::string m_requestText;
  win::HWND m_hWnd = nullptr;
  uint32_t m_message = 0;
  uintptr_t m_wParam = 0;
  int32_t m_serializeMode = RpcSerializeBoth;
  void* m_replyObject = nullptr;
  uint8_t* m_requestBytes = nullptr;
  uint32_t m_requestLength = 0;
  int32_t m_eNotifyState = eDataEmpty;
  std::string m_requestTypeName;
  std::string m_replyTypeName;
  void* m_context = nullptr;
  RpcNotifyFunction m_function = nullptr;
  CClientRpcNotify* m_object = nullptr;
  RpcMemberCallback m_memberCallback = nullptr;
  XdrStream* m_replyStream = nullptr;
  uint32_t m_notificationNumber = 0;

 private:
  void ReleaseRequest();
};

}  // namespace devlink
