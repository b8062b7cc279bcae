// The simulated copier in the device role over the in-memory link: a PC-side stack asks rpcbind,
// calls the device programs of the catalogue, and receives the copier's calls on its own program.
#include "DeviceLink.h"

// Each answer is checked against the machine object itself, so the values must come from its state
// and not from constants in the device. The four calls are made in a fixed order because the
// record is read by position at the end.
TEST_F(DeviceLink, ConfigurationCallsAreAnsweredFromTheMachineState) {
  RpcNotify* n = Call("SMExitPowerSaverModeV1", nullptr);
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
  EXPECT_EQ(Value<apixdr::ReturnStatus>(n), 0);

  // The answer keeps the order of the request: 253 brings the system mode as element 0 and 136 the
  // serial number as element 1. With 4242 dropped, three ids give two pairs.
  apixdr::AttributeId ids[] = {253, 136, 4242};
  apixdr::AttributeSeq attributes{3, ids};
  n = Call("SMServiceLOAValuesV1", &attributes);
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
  const auto& pairs = Value<apixdr::SMServiceAVPSeq>(n);
  ASSERT_EQ(pairs.count, 2);  // the unknown attribute is left out
  EXPECT_EQ(pairs.elements[0].value.u.systemMode, sim::kSystemModeNormal);
  EXPECT_STREQ(pairs.elements[1].value.u.systemSerialNumber.serialNumber, machine->SerialNumber().c_str());

  n = Call("SMGetSWVersionV1", nullptr);
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
  EXPECT_EQ(Value<apixdr::ExternalVersionStruct>(n).xx, machine->Version().xx);
  EXPECT_EQ(Value<apixdr::ExternalVersionStruct>(n).zzz, machine->Version().zzz);

  char pin[] = "1234567";
  apixdr::DiagOpenSessionParams open{18, 2, pin};
  n = Call("DiagOpenSessionV1", &open);
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
  EXPECT_EQ(Value<apixdr::DiagOpenSessionStatus>(n).returnStatus, 0);
  // The key differs from zero when the open succeeds, so the status and the key are checked
  // together.
  EXPECT_NE(Value<apixdr::DiagOpenSessionStatus>(n).sessionKey, 0u);

  // The record holds every request with its decoded parameters; the PIN never appears.
  auto entries = record.Entries();
  // One entry for each of the four calls above, in call order, so entries[3] is the session
  // opening that carried the PIN. A call added earlier in this test shifts these indices.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, "SMExitPowerSaverModeV1");
  EXPECT_EQ(entries[1].name, "SMServiceLOAValuesV1");
  EXPECT_NE(entries[1].parameters.find("4242"), std::string::npos) << entries[1].parameters;
  // The whole rendered record is searched, not just the entry of the opening call, while the mask
  // below shows that the parameter was recorded and replaced rather than left out.
  EXPECT_EQ(record.Xml().find("1234567"), std::string::npos) << record.Xml();
  EXPECT_NE(entries[3].parameters.find("***"), std::string::npos) << entries[3].parameters;
}

TEST_F(DeviceLink, ModulesAndTraysOfTheMachineConfiguration) {
  // The unknown attribute comes first on purpose: the answer closes the gap, so the module list
  // asked for second arrives as element 0.
  apixdr::AttributeId markIds[] = {4242, 97};
  apixdr::AttributeSeq markAttributes{2, markIds};
  RpcNotify* n = Call("MarkServiceLOAValuesV1", &markAttributes);
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
  const auto& mark = Value<apixdr::MarkServiceAVPSeq>(n);
  ASSERT_EQ(mark.count, 1);  // the unknown attribute is left out
  ASSERT_EQ(mark.elements[0].u.moduleSeq.count, machine->Modules().size());
  // Copied out of the answer, because n and the values read through it are replaced by the next
  // call, while the module's id is needed for both the module and the tray requests.
  apixdr::ModuleId engine = mark.elements[0].u.moduleSeq.elements[0].moduleId;

  apixdr::AttributeId moduleIds[] = {138, 136, 139, 158, 159, 160, 161, 162, 186};
  apixdr::MarkModuleLOAParameters module{18, engine, {9, moduleIds}};
  n = Call("MarkModuleLOAValuesV1", &module);
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
  const auto& values = Value<apixdr::MarkModuleAVPSeq>(n);
  ASSERT_EQ(values.count, 9);
  // Positions follow moduleIds: index 2 is attribute 139, the number of trays, and index 8 is 186,
  // the list of their ids. Both must say two.
  EXPECT_EQ(values.elements[2].u.numberOfTrays, 2);
  EXPECT_EQ(values.elements[8].u.trayIds.count, 2);

  // 4242 stands at index 4 of eight, so the answer has seven values and those asked for after it
  // move down by one. Element 1, attribute 125, lies before the gap and keeps its index.
  apixdr::AttributeId trayIds[] = {110, 125, 61, 126, 4242, 63, 119, 102};
  apixdr::MarkTrayLOAParameters tray{{engine, 2}, {8, trayIds}};
  n = Call("MarkTrayLOAValuesV1", &tray);
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
  const auto& trayValues = Value<apixdr::MarkTrayAVPSeq>(n);
  ASSERT_EQ(trayValues.count, 7);  // 4242 has no model
  EXPECT_EQ(trayValues.elements[1].u.mediumSize.feedDirection, 420);  // tray 2 holds A3
  // A tray that does not exist answers an empty list.
  tray.trayId.tLocation = 9;
  n = Call("MarkTrayLOAValuesV1", &tray);
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
  EXPECT_EQ(Value<apixdr::MarkTrayAVPSeq>(n).count, 0);
}

TEST_F(DeviceLink, CopyJobRoadWithJobStateNotifications) {
  apixdr::JobMngParameters manage{};
  // A fatal assertion inside a helper only returns from that helper. The macro also ends this
  // test, so the lines below do not run on a job that was never made.
  ASSERT_NO_FATAL_FAILURE(CopyWithJobEvents(&manage));
  // What the processing job did, and the scanned original between the two.
  std::vector<std::string> seen;
  // The value is a union chosen by its attribute: 236 carries the scanned sheets and 13 the job
  // state. The attribute is tested before the member is read, and the processing state only counts
  // when the job state is processing.
  for (RpcNotify* n : FromCopier(400)) {
    const auto& v = Value<apixdr::CopyJobAttNotifyParams>(n).eventData;
    if (v.attribute == 236) seen.push_back("scanned " + std::to_string(v.u.numberOfScannedSheets));
    if (v.attribute == 13 && v.u.jobState.dpaJobState == sim::kJobProcessing)
      seen.push_back("processing " + std::to_string(v.u.jobState.u.jobProcessingState));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"processing 0", "scanned 1", "processing 1"}));
  // Index 1 has to be a processing notification, since the path ends in jobProcessingState, which
  // another job state would not render. The wrapping element gives the path a single root to start
  // from.
  const std::string xml = "<n>" + FromCopier(400)[1]->GetResultXml() + "</n>";
  EXPECT_TRUE(XmlTextAtPath(xml, "/n/eventData/CopyJobUnionUnion/jobState/JobStateUnion/jobProcessingState").has_value())
      << xml;
  // Five notifications in all: the three gathered above and two that the filter passes over. Each
  // must have been answered by the PC before the job is promoted again.
  ASSERT_TRUE(WaitFor([&] { return device->NotificationReplies() == 5; }));
  // A second promote of the finished job fails.
  RpcNotify* n = Call("CopyPromoteJobNextV1", &manage);
  ASSERT_NE(n, nullptr);
  // manage still names the job that ran to its end. The call itself is answered with data that
  // decodes; the refusal is the status 1 inside it.
  EXPECT_EQ(Value<apixdr::ReturnStatus>(n), 1);
}

TEST_F(DeviceLink, ModeChangeIsAcceptedAndCalledBack) {
  apixdr::PlatformId platforms[] = {0, 1, 2};
  // The mode asked for is the 3 after the platform list, whose own 3 is its count of platforms.
  // The same mode is expected in the call back and in the machine.
  apixdr::KivoSystemModeParams params{0x5A17, {18, {3, platforms}, 3, 0}};
  RpcNotify* n = Call("DiagChangeSystemModeV1", &params);
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
  // Here 1 means accepted, unlike the plain return statuses in this test file, where 0 is success.
  // The reply only accepts the request; the new mode is told by a separate call from the copier.
  EXPECT_EQ(Value<apixdr::DiagRequestStatus>(n).result, 1);
  // The call back reaches the PC's own program apart from the reply, so it may not be there yet
  // when Call returns.
  ASSERT_TRUE(WaitFor([&] { return fromCopier.Count() == 1; }));
  RpcNotify* callback = fromCopier.At(0);
  EXPECT_EQ(callback->m_notificationNumber, 27u);
  ASSERT_EQ(callback->m_eNotifyState, eDataIsValid);
  EXPECT_EQ(Value<apixdr::SystemModeChangedParams>(callback).mode, 3);
  EXPECT_EQ(machine->SystemMode(), 3);
}

// Calls the simulator has no model of are answered with a default value that decodes.
TEST_F(DeviceLink, EveryCatalogueCallWithoutParametersIsAnswered) {
  for (const CallRow& row : catalogue.Rows()) {
    // Rows of the PC's program are calls the copier makes, not ones it answers. Rows with a
    // request type are left out because this loop sends no parameters, which would not decode for
    // them.
    if (row.program == sim::kPcProgram || !row.requestType.empty()) continue;
    RpcNotify* n = Call(row.name.c_str(), nullptr);
    ASSERT_NE(n, nullptr) << row.name;
    EXPECT_EQ(n->m_eNotifyState, eDataIsValid) << row.name;
  }
  for (const char* name : {"DCPlatformManagerLOAValuesV1"}) {
    // A list of no attributes is still a parameter: its count of 0 is sent, so the null pointer
    // beside it is not a missing request.
    apixdr::AttributeSeq none{0, nullptr};
    RpcNotify* n = Call(name, &none);
    ASSERT_NE(n, nullptr) << name;
    EXPECT_EQ(n->m_eNotifyState, eDataIsValid) << name;
  }
}

TEST_F(DeviceLink, BadCallsAreAnsweredWithTheirErrorAndRecorded) {
  // These messages are built byte by byte and sent past the PC's Rpc layer, so that calls with a
  // wrong version or cut parameters can reach the device at all.
  RawPeer raw(link.pc.transport);
  const uint32_t sm = 0x20000016;
  const uint16_t port = device->PortOf(sm);
  ASSERT_NE(port, 0);
  struct Case {
    const char* what;
    Bytes bytes;
    uint32_t acceptState;
  };
  // BuildCall takes the xid, program, version and procedure. Each message has its own xid, so a
  // reply can be matched to the call that caused it.
  Bytes shortSeq = BuildCall(7, sm, 1, 5, nullptr, 0);  // SMServiceLOAValuesV1 without its list
  Bytes longCount = BuildCall(8, sm, 1, 5, nullptr, 0);
  // The eight bytes are two big-endian words, 9 and 1. Nine ids need at least 36 bytes and only
  // four follow the count, so decoding has to stop with an error.
  for (uint8_t b : {0, 0, 0, 9, 0, 0, 0, 1}) longCount.push_back(b);  // nine ids announced, one sent
  Case cases[] = {
      {"unknown procedure", BuildCall(1, sm, 1, 99, nullptr, 0), sim::kProcUnavail},
      {"wrong version", BuildCall(2, sm, 2, 5, nullptr, 0), sim::kProgMismatch},
      {"other program", BuildCall(3, 0x20000004, 1, 2, nullptr, 0), sim::kProgUnavail},
      {"short parameters", shortSeq, sim::kGarbageArgs},
      {"count beyond the bytes", longCount, sim::kGarbageArgs},
      {"null procedure", BuildCall(4, sm, 1, 0, nullptr, 0), sim::kAcceptSuccess},
  };
  size_t expected = 0;
  for (const Case& c : cases) {
    raw.Send(port, c.bytes);
    // One call at a time: the next is sent only after this reply is in, which keeps both the
    // replies and the record in the order of the cases.
    ASSERT_TRUE(WaitFor([&] { return raw.Count() == expected + 1; })) << c.what;
    Bytes reply = raw.At(expected++);
    // An accepted RPC reply without a body has six 32-bit words: xid, message type, reply state,
    // verifier flavour, verifier length and accept state. The last starts at byte 20, so 24 bytes
    // must be there before it is read.
    ASSERT_GE(reply.size(), 24u) << c.what;
    EXPECT_EQ(GetBE32(&reply[0]), GetBE32(&c.bytes[0])) << c.what;  // same xid
    EXPECT_EQ(GetBE32(&reply[20]), c.acceptState) << c.what;
  }
  // Not a call at all: dropped, nothing answered, and the device still serves.
  raw.Send(port, Bytes{1, 2, 3});
  raw.Send(port, BuildReply(5));
  RpcNotify* n = Call("SMExitPowerSaverModeV1", nullptr);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->m_eNotifyState, eDataIsValid);
  // The count is taken after a later call was answered, and still equals the number of cases:
  // neither the three stray bytes nor the reply sent to the server port brought anything back.
  EXPECT_EQ(raw.Count(), expected);
  auto entries = record.Entries();
  // Six cases and the call after them make seven; the two dropped messages leave no entry.
  ASSERT_EQ(entries.size(), 7u);
  EXPECT_EQ(entries[0].error, "unknown procedure");
  // The procedure is named even though its parameters failed, so a bad call can still be found in
  // the record by name.
  EXPECT_EQ(entries[3].name, "SMServiceLOAValuesV1");
  EXPECT_EQ(entries[3].error, "parameters do not decode as AttributeSeq");
}

TEST_F(DeviceLink, RpcbindAnswersOnlyForServedPrograms) {
  RawPeer raw(link.pc.transport);
  struct Case {
    uint32_t program, version;
    // One served program, then the same program with a version it does not have, a program nobody
    // serves, and the PC's own program, which the copier calls but does not serve.
    bool served;
  } cases[] = {{0x20000004, 1, true}, {0x20000004, 2, false}, {0x20000099, 1, false}, {sim::kPcProgram, 1, false}};
  size_t i = 0;
  for (const Case& c : cases) {
    raw.Send(kRpcbindPort, BuildGetAddrCall(static_cast<uint32_t>(100 + i), c.program, c.version));
    ASSERT_TRUE(WaitFor([&] { return raw.Count() == i + 1; }));
    Bytes reply = raw.At(i++);
    std::string address;
    // The first 24 bytes are the header of the accepted reply; the address string follows. A
    // program that is not served still gets a well-formed reply, whose address gives port 0.
    ASSERT_TRUE(DecodeUniversalAddress(reply.data() + 24, reply.size() - 24, &address));
    uint16_t port = ParseUniversalAddress(address.c_str());
    if (c.served) {
      EXPECT_EQ(port, device->PortOf(c.program));
    } else {
      EXPECT_EQ(port, 0) << c.program;
    }
  }
}

// Restarts while calls keep arriving: starting and stopping bind and close endpoints on the stack
// whose receive path is calling into the device at the same moment.
TEST_F(DeviceLink, RestartsWhileCallsArrive) {
  RawPeer raw(link.pc.transport);
  // Atomic because the caller thread reads it on each round while this thread sets it.
  std::atomic<bool> done{false};
  std::thread caller([&] {
    for (uint32_t xid = 1; !done; ++xid) {
      raw.Send(kRpcbindPort, BuildCall(xid, kRpcbindProgram, 2, 0, nullptr, 0));
      std::this_thread::yield();
    }
  });
  std::string error;
  bool restored = true;
  // Stops at the first failure, so error keeps the text of the restart that failed.
  for (int i = 0; i < 50 && restored; ++i) restored = device->RestoreLink(&error);
  done = true;
  // The thread is joined before anything is checked: it uses raw and done by reference, and
  // destroying a thread that is still joinable ends the whole process.
  caller.join();
  EXPECT_TRUE(restored) << error;
  // Still serving.
  const size_t before = raw.Count();
  raw.Send(kRpcbindPort, BuildCall(1, kRpcbindProgram, 2, 0, nullptr, 0));
  EXPECT_TRUE(WaitFor([&] { return raw.Count() > before; }));
}

TEST_F(DeviceScenario, RefusedCreateFailsTheCall) {
  Start(sim::Scenario::RefusedCreate);
  char empty[] = "";
  apixdr::CopyCreateJobParameters create{{0, nullptr}, empty};
  RpcNotify* n = Call("CopyCreateJobV1", &create);
  ASSERT_NE(n, nullptr);
  // The refusal fails the call as a whole: the PC gets no decoded value with a status in it, and
  // the reason stands in the device's record.
  EXPECT_NE(n->m_eNotifyState, eDataIsValid);
  EXPECT_EQ(record.Entries().at(0).error, "refused");
}

TEST_F(DeviceScenario, LinkLossStopsAnswering) {
  Start(sim::Scenario::LinkLoss);
  // With a limit of 2 the first call is still answered and the second is the one that loses the
  // link.
  machine->SetLinkLossAfter(2);
  std::atomic<int> lost{0};
  device->SetLinkLossHandler([&] { ++lost; });
  RpcNotify* n = Call("SMExitPowerSaverModeV1", nullptr);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->m_eNotifyState, eDataIsValid);
  // Sent directly rather than through Call, since no answer is to be waited for; the handler's
  // count shows when the device has reached the loss.
  auto* second = new RpcNotify(&results, &Collector::Deliver, static_cast<void*>(nullptr));
  ASSERT_TRUE(Rpc::Call("SMExitPowerSaverModeV1", second, nullptr, 0, RpcSerializeBoth));
  ASSERT_TRUE(WaitFor([&] { return lost.load() == 1; }));
  EXPECT_TRUE(device->LinkLost());
  // The call that was lost is recorded too, as the last entry, with the loss as its error.
  EXPECT_EQ(record.Entries().back().error, "link lost");
}

// Every call of the configuration sequences (initial, mark, exit) with the values they send: each
// is answered with a value that decodes and holds what was asked for.
TEST_F(DeviceLink, ConfigurationSequenceCallsAreAnsweredFromTheMachineState) {
  apixdr::ServiceId client = 18;
  apixdr::AttributeId modeIds[] = {253}, serialIds[] = {136}, systemIds[] = {141, 142, 299, 136};
  apixdr::AttributeId dcpmIds[] = {295, 294, 7}, markIds[] = {2, 97, 19, 488};
  apixdr::AttributeId moduleIds[] = {138, 136, 139, 158, 159, 160, 161, 162, 186};
  apixdr::AttributeId trayIds[] = {110, 125, 61, 126, 63, 119, 102};
  apixdr::AttributeId newTrayIds[] = {110, 61, 63, 125, 575, 126, 119, 102, 489, 121, 122, 124, 185, 120, 1091, 288};
  // Each list holds a count and a pointer to one of the arrays above. The counts must match the
  // arrays, and the arrays must outlive the calls that use them.
  apixdr::AttributeSeq mode{1, modeIds}, serial{1, serialIds}, system{4, systemIds}, dcpm{3, dcpmIds}, mark{4, markIds};
  char pin[] = "1234567", host[] = "KIVO";
  apixdr::DiagOpenSessionParams open{18, 2, pin};
  apixdr::PlatformId platforms[] = {0, 1, 2};
  apixdr::KivoSystemModeParams change{0x5A17, {18, {3, platforms}, 3, 0}};
  apixdr::KivoClientParams close{0x5A17, {18, 2}};
  const apixdr::ModuleId engine{1, 1};
  apixdr::MarkModuleLOAParameters module{18, engine, {9, moduleIds}};
  apixdr::MarkTrayLOAParameters tray{{engine, 1}, {7, trayIds}}, newTray{{engine, 2}, {16, newTrayIds}};
  apixdr::RegForSrvObjAttChngEventParams reg{18, {2, 4}, {host, sim::kPcProgram, 1, 0}, 6, 101, 0};
  apixdr::UnregSrvObjAttChngEventParams unreg{18, {2, 4}, 6, 101, 0};
  struct Case {
    const char* name;
    const void* request;
    int pairs;  // attribute-value pairs expected in the answer; -1: a status of 0; 0: another value
  } cases[] = {
      {"SMExitPowerSaverModeV1", nullptr, -1},
      {"DCPMDeSyncV1", &client, -1},
      {"SMServiceLOAValuesV1", &mode, 1},
      {"DiagSyncV1", nullptr, 0},
      {"SMGetSWVersionV1", nullptr, 0},
      {"SMServiceLOAValuesV1", &serial, 1},
      {"DiagOpenSessionV1", &open, 0},
      {"DiagChangeSystemModeV1", &change, 0},
      {"SMServiceLOAValuesV1", &system, 4},
      {"SMListPlatformIdsV1", nullptr, 0},
      {"DCPlatformManagerLOAValuesV1", &dcpm, 3},
      {"RegListAllSEV1", nullptr, 0},
      {"MarkServiceLOAValuesV1", &mark, 4},
      {"MarkModuleLOAValuesV1", &module, 9},
      {"ENSRegForSrvObjAttChngEventV1", &reg, -1},
      {"MarkTrayLOAValuesV1", &tray, 7},
      {"MarkTrayLOAValuesV1", &newTray, 16},
      {"ENSUnregForSrvObjAttChngEventV1", &unreg, -1},
      {"DiagCloseSessionV1", &close, -1},
  };
  // The order of the rows matters: the session is opened before the mode change and closed last,
  // and the checks after the loop rely on the close having brought the machine back.
  for (const Case& c : cases) {
    RpcNotify* n = Call(c.name, c.request);
    ASSERT_NE(n, nullptr) << c.name;
    ASSERT_EQ(n->m_eNotifyState, eDataIsValid) << c.name;
    std::string xml = n->GetResultXml();
    if (c.pairs < 0) {
      EXPECT_EQ(Value<apixdr::ReturnStatus>(n), 0) << c.name;
    } else if (c.pairs > 0) {
      // Every attribute-value list answer starts with its 16-bit count.
      EXPECT_EQ(*static_cast<const uint16_t*>(n->m_replyObject), c.pairs) << c.name << "\n" << xml;
    }
  }
  // The values themselves: the ones the configuration document and its queries are built from.
  RpcNotify* n = Call("RegListAllSEV1", nullptr);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(Value<apixdr::ServiceIdList>(n).count, catalogue.DevicePrograms().size());
  n = Call("DCPlatformManagerLOAValuesV1", &dcpm);
  ASSERT_NE(n, nullptr);
  auto board = XmlTextAtPath("<root>" + n->GetResultXml() + "</root>", "/root/value/value/DCPlatformManagerUnionUnion/detectedConfig/torvinType");
  EXPECT_TRUE(board.has_value()) << n->GetResultXml();
  // This list asks 16 attributes of tray 2, and the indices below follow newTrayIds: 0 is 110, 3
  // is 125, 13 is 120 and 14 is 1091. Inserting an id means moving them.
  n = Call("MarkTrayLOAValuesV1", &newTray);
  ASSERT_NE(n, nullptr);
  const auto& values = Value<apixdr::MarkTrayAVPSeq>(n);
  ASSERT_EQ(values.count, 16);
  EXPECT_EQ(values.elements[0].u.trayId.tLocation, 2);
  EXPECT_EQ(values.elements[3].u.mediumSize.feedDirection, 420);  // tray 2 holds A3
  EXPECT_EQ(values.elements[13].u.trayEmpty, 0);
  EXPECT_EQ(values.elements[14].u.trayLocation, 2);
  // The close of the diagnostic session brought the machine back to normal mode, and said so.
  EXPECT_EQ(machine->SystemMode(), sim::kSystemModeNormal);
  // Two calls back: the first for the change to mode 3 in the loop, the second for the return to
  // normal when the session was closed.
  ASSERT_TRUE(WaitFor([&] { return FromCopier(27).size() == 2; }));
  EXPECT_EQ(Value<apixdr::SystemModeChangedParams>(FromCopier(27)[1]).mode, sim::kSystemModeNormal);
  // The session ends once the mode change was called back (the end forgets the calls back still
  // on their way).
  n = Call("DCPMDeSyncV1", &client);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(Value<apixdr::ReturnStatus>(n), 0);
  // A close with another session key is refused.
  close.sessionKey = 1;
  n = Call("DiagCloseSessionV1", &close);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(Value<apixdr::ReturnStatus>(n), 1);
}

// A machine in power saving answers its power-saver state as asleep, and is not woken by being
// asked; the exit call wakes it.
TEST_F(DeviceScenario, AsleepIsAnsweredUntilTheExitCall) {
  Start(sim::Scenario::FallsAsleep);
  // Calls none of the PC's procedures: the machine falls asleep by idle ticks alone, so the first
  // question below is asked of a sleeping machine.
  for (int i = 0; i < Machine::kIdleTicksBeforeSleep; ++i) machine->Tick();
  ASSERT_TRUE(machine->PowerSaver());
  apixdr::AttributeId smIds[] = {183, 484}, dcpmIds[] = {231};
  apixdr::AttributeSeq sm{2, smIds}, dcpm{1, dcpmIds};
  // Returns -1 when the call fails, which matches neither power state, so the comparison at the
  // caller fails. A fatal assertion cannot be used here because the lambda returns a value.
  auto powerSaverMode = [&] {
    RpcNotify* n = Call("SMServiceLOAValuesV1", &sm);
    if (n == nullptr || n->m_eNotifyState != eDataIsValid) return -1;
    const auto& pairs = Value<apixdr::SMServiceAVPSeq>(n);
    EXPECT_EQ(pairs.count, 2);
    EXPECT_EQ(pairs.elements[1].value.u.platformModes.elements[0].platform, 0);  // the digital copier
    // The platform's mode stays normal while the machine sleeps: system mode and power saving are
    // separate states.
    EXPECT_EQ(pairs.elements[1].value.u.platformModes.elements[0].mode, sim::kSystemModeNormal);
    return static_cast<int>(pairs.elements[0].value.u.psMode);
  };
  // The same state asked of a second program. Both must agree before and after the exit call.
  auto platformManagerMode = [&] {
    RpcNotify* n = Call("DCPlatformManagerLOAValuesV1", &dcpm);
    if (n == nullptr || n->m_eNotifyState != eDataIsValid) return -1;
    return static_cast<int>(Value<apixdr::DCPlatformManagerAVPSeq>(n).elements[0].value.u.psModes.elements[0]);
  };
  EXPECT_EQ(powerSaverMode(), sim::kPowerSaverAsleep);
  EXPECT_EQ(platformManagerMode(), sim::kPowerSaverAsleep);
  EXPECT_EQ(powerSaverMode(), sim::kPowerSaverAsleep);  // asking does not wake it
  RpcNotify* n = Call("SMExitPowerSaverModeV1", nullptr);
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
  EXPECT_EQ(powerSaverMode(), sim::kPowerSaverNormal);
  EXPECT_EQ(platformManagerMode(), sim::kPowerSaverNormal);
  EXPECT_FALSE(machine->PowerSaver());
}

TEST_F(DeviceLink, ImageProcessingAndAccountingAttributesOfTheCopyJob) {
  apixdr::AttributeId ipIds[] = {177, 178, 53};
  apixdr::AttributeSeq ip{3, ipIds};
  RpcNotify* n = Call("IPServiceLOAValuesV1", &ip);
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
  const auto& rotations = Value<apixdr::IPServiceAVPSeq>(n);
  ASSERT_EQ(rotations.count, 2);  // the attribute without a model is left out
  EXPECT_EQ(rotations.elements[0].attribute, 177u);
  EXPECT_EQ(rotations.elements[0].u.rotationEnabledForAPS, 1);
  EXPECT_EQ(rotations.elements[1].attribute, 178u);
  EXPECT_EQ(rotations.elements[1].u.rotationEnabledForAutoRE, 1);

  // The copy service's authorisation policy follows the machine's accounting policy.
  for (int32_t policy : {0, 1}) {
    // The policy is changed on the running machine and asked for again, so a value kept from the
    // first round would fail the second.
    machine->SetAccountingPolicy(policy);
    apixdr::AttributeId id = 254;
    apixdr::AttributeSeq asked{1, &id};
    n = Call("TripleAServiceLOAValuesV1", &asked);
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
    const auto& values = Value<apixdr::TripleAServiceAVPSeq>(n);
    ASSERT_EQ(values.count, 1);
    EXPECT_EQ(values.elements[0].attribute, 254u);
    ASSERT_EQ(values.elements[0].u.servicePolicy.count, 1);
    EXPECT_EQ(values.elements[0].u.servicePolicy.elements[0].serviceType, 0);
    EXPECT_EQ(values.elements[0].u.servicePolicy.elements[0].u.copyPolicy.authPolicy, policy);
  }
}

TEST_F(DeviceLink, AccountLookupByPinNeverRecordsThePin) {
  struct Case {
    std::string pin;
    int32_t status;
    uint32_t account;
  };
  // PINs are matched exactly: a known one followed by a space finds no account. A failed lookup is
  // still a valid answer, with status 1 and account number 0.
  const Case cases[] = {{"2468", 0, 12}, {"13579", 0, 13}, {"9999", 1, 0}, {"", 1, 0}, {"2468 ", 1, 0}};
  for (const Case& c : cases) {
    // The request type needs a writable character pointer and the case is const, so a local copy
    // is sent; it lives until Call has returned.
    std::string pin = c.pin;
    apixdr::PINNumber value = pin.data();
    RpcNotify* n = Call("TripleAGetAccountV1", &value);
    ASSERT_NE(n, nullptr) << c.pin;
    ASSERT_EQ(n->m_eNotifyState, eDataIsValid) << c.pin;
    EXPECT_EQ(Value<apixdr::TripleAAccountReturn>(n).status, c.status) << c.pin;
    EXPECT_EQ(Value<apixdr::TripleAAccountReturn>(n).tripleAAccount.accountNumber, c.account) << c.pin;
  }
  std::string xml = record.Xml();
  // The PIN that matched no account is searched for as well: a failed lookup must not leave it in
  // the record either.
  for (const char* pin : {"2468", "13579", "9999"}) EXPECT_EQ(xml.find(pin), std::string::npos) << xml;
}

TEST_F(DeviceLink, EachSetCompletedIsReportedWhenRegistered) {
  char host[] = "pc";
  // Two registrations are needed: event 1 brings the completed sets counted below, event 0 the job
  // states the last wait looks at.
  for (apixdr::EventId event : {0, 1}) {
    apixdr::ENSRegPAMChngNotifyParams reg{18, {host, sim::kPcProgram, 1, 0}, event};
    RpcNotify* n = Call("ENSRegForAllJobsEventV1", &reg);
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
  }
  apixdr::JobMngParameters manage{};
  ASSERT_NO_FATAL_FAILURE(SubmitJob(2, &manage));
  // The condition ticks the machine on each look, so the job moves on while the test waits.
  ASSERT_TRUE(WaitFor([&] {
    machine->Tick();
    return FromCopier(401).size() == 2;
  }));
  // Sets count from 1 and the notifications from index 0. For two copies the calls must read 1 of
  // 2, then 2 of 2, in that order.
  for (uint32_t set = 1; set <= 2; ++set) {
    const auto& sets = Value<apixdr::JobNotifyParams>(FromCopier(401)[set - 1]);
    EXPECT_EQ(sets.Job.service, Machine::kCopyServiceId);
    EXPECT_EQ(sets.Job.job, manage.jobId.job);
    EXPECT_EQ(sets.eventData.event, 1);
    EXPECT_EQ(sets.eventData.u.copiesCompleted.setsCompleted, set);
    EXPECT_EQ(sets.eventData.u.copiesCompleted.setsRequested, 2u);
  }
  // The list is tested for being empty first, since back() on an empty vector is undefined. No
  // more ticks are made here: the completion must follow from those already done.
  ASSERT_TRUE(WaitFor([&] { return !JobStatesSeen().empty() && JobStatesSeen().back() == sim::kJobCompleted; }));
}

// A job whose document names a tray takes its copies from it; a tray the machine does not have is
// refused.
TEST_F(DeviceLink, AJobTakesItsCopiesFromTheTrayItsDocumentNames) {
  const sim::Module engine = machine->Modules()[0];
  // Taken before the job is submitted, as the count to compare with afterwards.
  const uint32_t sheets = engine.trays[1].sheets;
  const apixdr::TrayId second{{engine.trainPosition, engine.stackPosition},
                              engine.trays[1].location};
  apixdr::JobMngParameters manage{};
  ASSERT_NO_FATAL_FAILURE(SubmitJob(2, &manage, &second));
  ASSERT_TRUE(WaitFor([&] {
    machine->Tick();
    return machine->GetJob(manage.jobId.job)->state == sim::kJobCompleted;
  }));
  const sim::Job job = *machine->GetJob(manage.jobId.job);
  EXPECT_EQ(job.usedModule, 0);
  // An index into the module's trays, not the tray's location, which is what the request names.
  EXPECT_EQ(job.usedTray, 1);
  // Two copies of the single original use two sheets of the tray named.
  EXPECT_EQ(machine->Modules()[0].trays[1].sheets, sheets - 2);
  const apixdr::TrayId none{{engine.trainPosition, engine.stackPosition}, 9};
  ASSERT_NO_FATAL_FAILURE(SubmitJob(1, &manage, &none, 1));
}

// The PC's medium confirmation: a known tray and size loads the medium and is notified as a tray
// change; another tray or a size no tray holds is refused and changes nothing.
TEST_F(DeviceLink, MediumConfirmationLoadsTheTray) {
  ASSERT_NO_FATAL_FAILURE(RegisterForTray("ENSRegForSrvObjAttChngEventV1", 101));
  const sim::Module module = machine->Modules()[0];
  struct Case {
    uint16_t location;
    apixdr::MediumSize size;
    int32_t status;
    std::string medium;  // the tray's medium afterwards
  };
  // The cases build on each other and start from A3: 210 by 297 loads A4, the two refused ones
  // leave A4 in place, and 420 by 297 loads A3 again.
  ASSERT_EQ(module.trays[1].medium, "A3");
  const Case cases[] = {{2, {210, 297}, 0, "A4"}, {2, {100, 100}, 1, "A4"}, {99, {420, 297}, 1, "A4"},
                        {2, {420, 297}, 0, "A3"}};
  size_t changes = 0;
  for (const Case& c : cases) {
    // Zeroed, as only the size is filled in: the second pair names attribute 61 and carries zeros
    // as its value. The request points to this array, so it must live until the call returns.
    apixdr::MarkTrayUnion values[2]{};
    values[0].attribute = 125;
    values[0].u.mediumSize = c.size;
    values[1].attribute = 61;
    apixdr::MarkTraySOAParameters soa{{{module.trainPosition, module.stackPosition}, c.location}, {2, values}};
    RpcNotify* n = Call("MarkTraySOAValuesV1", &soa);
    ASSERT_NE(n, nullptr) << c.location;
    ASSERT_EQ(n->m_eNotifyState, eDataIsValid) << c.location;
    EXPECT_EQ(Value<apixdr::SOAStatus>(n).returnStatus, c.status) << c.location << " " << c.size.feedDirection;
    EXPECT_EQ(machine->Modules()[0].trays[1].medium, c.medium) << c.location << " " << c.size.feedDirection;
    // Counts the confirmations that were accepted, two of the four; each should bring one tray
    // notification and the refused ones none.
    if (c.status == 0) ++changes;
  }
  ASSERT_TRUE(WaitFor([&] { return FromCopier(371).size() == changes; }));
  // The first notification belongs to the first case, so it shows A4's feed direction of 210.
  EXPECT_EQ(Value<apixdr::MarkServiceObjectUnion>(FromCopier(371)[0]).u.trayInfo.trayInfo.u.medium.mSize.feedDirection,
            210u);
}

// A job held for paper: held reason 3, in its notification and in its state asked; and the job's
// resources name the empty trays.
TEST_F(DeviceScenario, HeldJobsResourcesNameTheEmptyTrays) {
  Start(sim::Scenario::HeldForPaper);
  char host[] = "pc";
  apixdr::ENSRegPAMChngNotifyParams reg{18, {host, sim::kPcProgram, 1, 0}, 0};
  ASSERT_NE(Call("ENSRegForAllJobsEventV1", &reg), nullptr);
  apixdr::JobMngParameters manage{};
  ASSERT_NO_FATAL_FAILURE(SubmitJob(1, &manage));
  machine->Tick();  // scanned: held for paper
  ASSERT_TRUE(WaitFor([&] { return !JobStatesSeen().empty() && JobStatesSeen().back() == sim::kJobHeld; }));
  for (RpcNotify* n : FromCopier(400)) {
    const auto& value = Value<apixdr::CopyJobAttNotifyParams>(n).eventData;
    const auto& s = value.u.jobState;
    // States before the hold arrive through the same procedure and are passed over; the held
    // reasons are only read once the state says the job is held.
    if (value.attribute != 13 || s.dpaJobState != sim::kJobHeld) continue;
    ASSERT_EQ(s.u.jobHeldReason.count, 1);
    EXPECT_EQ(s.u.jobHeldReason.elements[0], 3);
  }
  // The answer follows this order, so 491, the resources, is element 0, 13, the job state, element
  // 1, and 192, the sets completed, element 2.
  apixdr::AttributeId ids[] = {491, 13, 192};
  apixdr::JobLOAParameters asked{manage.jobId, {3, ids}, empty};
  RpcNotify* n = Call("CopyJobLOAValuesV1", &asked);
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
  const auto& values = Value<apixdr::CopyJobAVPSeq>(n);
  ASSERT_EQ(values.count, 3);
  // No copy made yet of the one asked for.
  EXPECT_EQ(values.elements[2].id, 192u);
  EXPECT_EQ(values.elements[2].value.u.setscompleted.setsCompleted, 0u);
  EXPECT_EQ(values.elements[2].value.u.setscompleted.setsRequested, 1u);
  EXPECT_EQ(values.elements[0].id, 491u);
  // Its state as the notification had it.
  EXPECT_EQ(values.elements[1].id, 13u);
  const apixdr::JobState& state = values.elements[1].value.u.jobState;
  EXPECT_EQ(state.dpaJobState, sim::kJobHeld);
  ASSERT_EQ(state.u.jobHeldReason.count, 1);
  EXPECT_EQ(state.u.jobHeldReason.elements[0], 3);
  const auto& resources = values.elements[0].value.u.markResourcesProvided;
  ASSERT_GT(resources.count, 0);
  for (uint16_t i = 0; i < resources.count; ++i) {
    EXPECT_EQ(resources.elements[i].resource.markResourceType, 0);
    EXPECT_EQ(resources.elements[i].resourceState, 2) << i;  // empty
    // Each tray with the medium it holds (the engine's first tray: A4, its second A3).
    const auto& paper = resources.elements[i].resource.u.paperSelection;
    // The selection type decides which member of the union holds the data, so it is asserted
    // before the tray and medium are read.
    ASSERT_EQ(paper.paperSelectionType, 3) << i;
    // Locations count from 1: entry 0 is tray 1 with 210 for A4, entry 1 is tray 2 with 420 for
    // A3.
    EXPECT_EQ(static_cast<int>(paper.u.trayAndMedium.tray.tLocation), i + 1);
    EXPECT_EQ(paper.u.trayAndMedium.medium.mSize.feedDirection, i == 0 ? 210 : 420) << i;
    EXPECT_EQ(paper.u.trayAndMedium.medium.mSize.crossFeedDirection, 297) << i;
  }
  // The rendering the PC selects.
  EXPECT_NE(n->GetResultXml().find("markResourcesProvided"), std::string::npos);
  EXPECT_NE(n->GetResultXml().find("<setsCompleted>0</setsCompleted>"), std::string::npos)
      << n->GetResultXml();
  // An unknown job has no attributes.
  asked.jobId.job = 999;
  n = Call("CopyJobLOAValuesV1", &asked);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(Value<apixdr::CopyJobAVPSeq>(n).count, 0);
}
