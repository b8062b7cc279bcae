/*
 * Converts one RPC exchange between typed objects and XDR bytes, using routines looked up by type
 * name through a shared resolver. Initialize encodes the request into bytes owned by the object.
 * Deserialize decodes received bytes into the reply object and records the outcome in
 * m_eNotifyState, and Deallocate uses that state to decide how the reply is released. The resolver
 * must still know the type when the reply is freed, because the same routine then runs in free
 * mode.
 */
#include "link/RpcNotify.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/Logger.h"
#include "link/RpcMessages.h"

void CClientRpcNotify::ReleaseRpcNotify(devlink::RpcNotify* notify) { delete notify; }

namespace devlink {
namespace {
std::mutex g_resolverLock;
CodecResolver g_resolver;
}  // namespace

void SetCodecResolver(CodecResolver resolver) {
  std::lock_guard<std::mutex> lock(g_resolverLock);
  g_resolver = std::move(resolver);
}

// The resolver is called with the lock held, so it must not call FindCodec or SetCodecResolver
// itself: the mutex is not recursive. Null means no resolver is set or it has no routine for the
// name.
XdrProc FindCodec(const std::string& typeName) {
  std::lock_guard<std::mutex> lock(g_resolverLock);
  return g_resolver ? g_resolver(typeName) : nullptr;
}

// The reply storage passes into the ownership of this object. Deallocate ends with std::free on
// it, so it must come from malloc or be null.
RpcNotify::RpcNotify(win::HWND window, uint32_t message, uintptr_t wParam, void* replyStorage)
    : m_hWnd(window), m_message(message), m_wParam(wParam), m_replyObject(replyStorage) {}

RpcNotify::RpcNotify(CClientRpcNotify* object, RpcMemberCallback callback, uint32_t messageId,
                     const std::string& replyTypeName)
    : m_message(messageId), m_replyTypeName(replyTypeName), m_object(object), m_memberCallback(callback) {}

RpcNotify::RpcNotify(void* context, RpcNotifyFunction function, void* replyStorage)
    : m_replyObject(replyStorage), m_context(context), m_function(function) {}

RpcNotify::RpcNotify(void* context, RpcNotifyFunction function, const std::string& replyTypeName)
    : m_replyTypeName(replyTypeName), m_context(context), m_function(function) {}

RpcNotify::~RpcNotify() {
  Deallocate();
  ReleaseRequest();
  m_validityTag = 0;
}

void RpcNotify::ReleaseRequest() {
  delete[] m_requestBytes;
  m_requestBytes = nullptr;
}

bool RpcNotify::IsRpcNotify(const void* pointer) {
  if (pointer == nullptr) return false;
  // The tag is read as raw memory: the pointer may be to anything.
  static const size_t offset = [] {
    // The offset is measured once on a real object and then kept, so later calls only read the
    // tag.
    RpcNotify probe(nullptr, static_cast<RpcNotifyFunction>(nullptr), static_cast<void*>(nullptr));
    return static_cast<size_t>(reinterpret_cast<const char*>(&probe.m_validityTag) -
                               reinterpret_cast<const char*>(&probe));
  }();
  uint32_t tag;
  std::memcpy(&tag, static_cast<const char*>(pointer) + offset, sizeof tag);
  return tag == kRpcNotifyTag;
}

// Returns false when a type name and its data do not come together, when no routine is found, or
// when encoding fails. With RpcNoSerialize the caller must set m_requestLength beforehand, to at
// least 4, and the data is copied as it stands; in the other modes the length is worked out here.
bool RpcNotify::Initialize(const std::string& requestTypeName, const std::string& replyTypeName,
                           const void* requestData) {
  if (requestData != nullptr && requestTypeName.empty() && m_serializeMode != RpcNoSerialize) return false;
  if (!requestTypeName.empty() && requestData == nullptr && m_serializeMode != RpcNoSerialize) return false;
  m_requestTypeName = requestTypeName.empty() ? "Void" : requestTypeName;
  m_replyTypeName = replyTypeName.empty() ? "Void" : replyTypeName;
  // Frees the bytes of an earlier call, so the object can be initialized again.
  ReleaseRequest();
  if (m_serializeMode == RpcNoSerialize) {
    if (m_requestLength < 4 || requestData == nullptr) return false;
    m_requestBytes = new uint8_t[m_requestLength];
    std::memcpy(m_requestBytes, requestData, m_requestLength);
    return true;
  }
  if (m_requestTypeName == "Void") {
    m_requestLength = 0;
    return true;
  }
  XdrProc proc = FindCodec(m_requestTypeName);
  if (proc == nullptr) return false;
  uint8_t buffer[kRpcBufferSize];
  XdrStream stream;
  stream.Reset(XdrStream::kEncode, buffer, kRpcBufferSize);
  int ok = 0;
  // A routine that throws is treated like one that returns 0, and no request bytes are kept.
  try {
    ok = proc(&stream, const_cast<void*>(requestData));
  } catch (...) {
    ok = 0;
  }
  if (ok == 0) return false;
  m_requestLength = stream.m_nBytesDone;
  m_requestBytes = new uint8_t[m_requestLength == 0 ? 1 : m_requestLength];
  std::memcpy(m_requestBytes, buffer, m_requestLength);
  return true;
}

// Returns true whatever happens, so callers must look at m_eNotifyState to tell a valid reply from
// a missing routine or a failed decode.
bool RpcNotify::Deserialize(const uint8_t* bytes, uint16_t length, uint32_t notificationNumber) {
  // This also frees the storage given to the constructor, which therefore serves the first decode
  // only. Later decodes pass null and take the object from the stream.
  if (m_replyStream != nullptr) Deallocate();  // decoded once already: start afresh
  m_notificationNumber = notificationNumber;
  m_replyStream = new XdrStream;
  m_replyStream->Reset(XdrStream::kDecode, const_cast<uint8_t*>(bytes), length);
  XdrProc proc = FindCodec(m_replyTypeName);
  if (proc == nullptr) {
    std::string text = "RpcNotify::Deserialize: Invalid Des Routine Xdr" + m_replyTypeName;
    PostLogMessage(LOG_TYPE_ERROR, text.c_str(), nullptr);
    m_eNotifyState = eNoDecodeRoutine;
    return true;
  }
  int ok = 0;
  try {
    ok = proc(m_replyStream, m_replyObject);
  } catch (...) {
    ok = 0;
  }
  // The bytes belong to the caller: the stream keeps only its rendered text.
  m_replyStream->Reset(XdrStream::kDecode, nullptr, 0);
  if (ok != 0) {
    m_eNotifyState = eDataIsValid;
    // With no storage given, the root object recorded by the stream becomes the reply, and
    // Deallocate frees it from then on.
    if (m_replyObject == nullptr) m_replyObject = m_replyStream->m_pRootObject;
  } else {
    std::string text = "RpcNotify::Deserialize: Cannot Deserialize Xdr" + m_replyTypeName;
    PostLogMessage(LOG_TYPE_ERROR, text.c_str(), nullptr);
    m_eNotifyState = eDecodeFailed;
  }
  return true;
}

void RpcNotify::Deallocate() {
  // Only a fully decoded reply goes through the routine in free mode, which releases what its
  // members point to. The object itself is released by std::free below, in every state.
  if (m_replyStream != nullptr && m_replyObject != nullptr && m_eNotifyState == eDataIsValid) {
    XdrProc proc = FindCodec(m_replyTypeName);
    if (proc != nullptr) {
      m_replyStream->Reset(XdrStream::kFree, nullptr, 0);
      try {
        proc(m_replyStream, m_replyObject);
      } catch (...) {
      }
    }
  }
  delete m_replyStream;
  m_replyStream = nullptr;
  std::free(m_replyObject);
  m_replyObject = nullptr;
  m_eNotifyState = eDataEmpty;
}

// The text is there only between Deserialize and Deallocate; outside that span the result is
// empty.
std::string RpcNotify::GetResultXml() const { return m_replyStream != nullptr ? m_replyStream->GetXml() : std::string(); }

}  // namespace devlink
