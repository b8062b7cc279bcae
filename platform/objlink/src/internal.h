// Shared between the parts of platform_objlink.
#pragma once

#include "platform/objlink.h"

namespace win {

inline constexpr IID IID_IObjLinkProxy = MakeGuid("{6F626A6C-696E-6B00-8000-70726F787900}");

// The proxy core behind p, or null for a plain object (p keeps it alive).
ProxyCore* AsProxyCore(IUnknown* p);
void MarkKnownFor(ProxyCore* core, REFIID iid);
bool IsApartmentAlive(DWORD home);
// CoWaitForEvent that also watches `extra` (may be null) and runs onExtra whenever it is
// signalled, until onExtra answers false.
DWORD WaitPumping(HANDLE event, HANDLE extra, const std::function<bool()>& onExtra, DWORD timeoutMs);

bool KindMatches(ArgKind k, const VARIANT& v);
// In-arguments against the method's description.
bool CheckArgs(const MethodDesc& m, const Args& in);
// Queries target for the description's interface and runs the stub (on the calling thread).
HRESULT CallStub(IUnknown* target, const InterfaceDesc& desc, const MethodDesc& m, Args& in, Args& out);

// A proxy that runs calls on `home`, unless object already is a proxy.
ComPtr<IUnknown> WrapForApartment(const ComPtr<IUnknown>& object, DWORD home);
void WrapObjects(Args& args, DWORD home);
// The object and apartment behind an in-process proxy.
bool UnwrapInproc(IUnknown* p, ComPtr<IUnknown>* target, DWORD* home);

}  // namespace win
