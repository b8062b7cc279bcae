// TarnelDoc envelopes built and read as text with the envelope scanner. An in/out envelope is
// replaced by the new text when a function changes it and left as it was when it fails.
// Names and numbers written into the envelope are escaped; parameter texts are XML fragments
// and go in as they are.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/bstr.h"

// "<?xml version=\"1.0\"?>\n<TarnelDoc>\n</TarnelDoc>\n"
Bstr NewTarnelDoc();

// The request block right after the TarnelDoc start tag.
bool AddRequest(Bstr& envelope, const char* requestType);
// A kivoreq:ParameterList holding the parameters at the end of the TarnelRequest block; true
// without change for a null or empty parameter text.
bool AddRequestParams(Bstr& envelope, const Bstr& params, bool asArray);
// A notify request block ("RegisterForNotify", "UnregisterForNotify") before the TarnelDoc end.
bool AddNotifyRequest(Bstr& envelope, const char* notifyType);
// The text at the end of the notify request's parameter list.
bool AddNotifyRequestParam(Bstr& envelope, const Bstr& param);
// Thread id ("0x%08lx") and transaction ("%d") right after the TarnelDoc start tag.
bool AddLvl1Info(Bstr& envelope, uint32_t threadId, int32_t transId);
// Level-2 id ("%08x") and transaction right after the TarnelDoc start tag, or after the
// AsyncMsgDoc start tag for any other root.
bool AddLvl2Info(Bstr& envelope, uint32_t lvl2Id, int32_t transaction);
// Makes sure a TarnelClientLibInfo block holds a MachId ("%08X"); an existing one stays.
// False when the envelope has no place for it.
bool AddClientLibMachId(Bstr& envelope, uint32_t machId);

// The text after the first "kivoreq:RequestType" up to the next "<" holds the type, and the
// text holds no "<Errors>" (an Errors start tag with attributes does not count).
bool IsRequestType(const Bstr& text, const char* requestType);
// The same with "kivores:ResponseType".
bool IsResponseType(const Bstr& text, const char* responseType);
// The hexadecimal notification id of a notify response (or of a "response" root); true when
// not zero.
bool GetNotifyId(const Bstr& text, uint32_t& id);
// A RegisterForNotifyResp answer whose registered value equals the given one; its notification
// id is then written to notifyId.
bool MatchRegisterForNotifyResp(const Bstr& text, const Bstr& value, uint32_t& notifyId);
// The hexadecimal level-2 id of a TarnelDoc or AsyncMsgDoc; -1 and false when absent.
bool GetLvl2Id(const Bstr& envelope, int32_t& id);

// Every child element of the root, whole, in order; true when the root's end tag closes them.
bool GetRootChildren(const Bstr& text, std::vector<Bstr>& children);
// InsertXmlAtPath replacing the text; false (text unchanged) when the path is not found.
bool InsertXmlAtPathInPlace(Bstr& text, const Bstr& newText, const char* path);
void FreeBstrArray(std::vector<Bstr>& array);
