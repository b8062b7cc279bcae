// SAPI markup translation and the espeak-ng voice into memory, WAV, recording and PulseAudio.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/speech.h"

namespace fs = std::filesystem;

// Checks the markup translation against a table, then drives real voices into memory, WAV, stamp
// and record files, an ALSA file device and a private PulseAudio daemon. Speech is asynchronous,
// so a test hooks Ends to the voice before the first Speak and waits for a running total of ends
// before it reads what was produced. Files go into a temporary folder named after the process id
// and removed at the end. Tests that need another sound server or configuration set environment
// variables, which they unset again. The PulseAudio test is skipped when no daemon starts.
TEST(SapiToSsml, Tags) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "<speak>plain</speak>"},
      {"a <EMPH>big</EMPH> word", "<speak>a <emphasis>big</emphasis> word</speak>"},
      {"<emph>x</emph>", "<speak><emphasis>x</emphasis></speak>"},
      {"<Emph>x</EMPH>", "<speak><emphasis>x</emphasis></speak>"},
      {"<SPELL>A4</SPELL>", "<speak><say-as interpret-as=\"characters\">A4</say-as></speak>"},
      {"a<SILENCE MSEC=\"500\"/>b", "<speak>a<break time=\"500ms\"/>b</speak>"},
      {"a<silence msec='250'/>b", "<speak>a<break time=\"250ms\"/>b</speak>"},
      {"<PRON SYM=\"h eh 1 l ow\">hello</PRON>", "<speak>hello</speak>"},
      {"<VOLUME LEVEL='50'>soft</VOLUME>", "<speak>soft</speak>"},
      {"1 &lt; 2 &amp; 3", "<speak>1 &lt; 2 &amp; 3</speak>"},
  };
  for (auto& [in, out] : cases) {
    std::string ssml;
    EXPECT_TRUE(speech::SapiToSsml(in, ssml)) << in;
    EXPECT_EQ(ssml, out) << in;
  }
  std::string ssml, plain;
  // The bare ampersand and the unclosed tag do not parse, so the text comes back with the tag cut
  // and the ampersand escaped.
  EXPECT_FALSE(speech::SapiToSsml("Tom & <EMPH>Jerry", ssml, &plain));
  EXPECT_EQ(ssml, "<speak>Tom &amp; Jerry</speak>");
  EXPECT_EQ(speech::StripSapiMarkup("a <EMPH>b</EMPH>"), "a b");
}

namespace {

// Waits for the voice's end callbacks.
struct Ends {
  std::mutex m;
  std::condition_variable cv;
  // A running total, never reset: a test's second utterance is awaited with WaitFor(2). Guarded by
  // m, since ends arrive on the voice's thread.
  int count = 0;
  // To be called before Speak, or an early end would go uncounted.
  void Hook(speech::Voice& v) {
    v.SetEndCallback([this] {
      std::lock_guard<std::mutex> l(m);
      ++count;
      cv.notify_all();
    });
  }
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> l(m);
    // The time limit turns a lost callback into a failed test instead of a hang.
    return cv.wait_for(l, std::chrono::seconds(60), [&] { return count >= n; });
  }
};

// The voice owns and destroys its sink, but a test reads the samples itself; this one forwards to
// a MemorySink that the test owns.
struct SharedSink : speech::AudioSink {
  speech::MemorySink* inner;
  bool Open(int r) override { return inner->Open(r); }
  bool Write(const int16_t* s, size_t n) override { return inner->Write(s, n); }
  void Close(bool d) override { inner->Close(d); }
};

std::unique_ptr<speech::Voice> MemoryVoice(speech::MemorySink& sink) {
  // Holds the sink by reference, so it must outlive the voice. A second sink made by the factory
  // would add to the same memory.
  return speech::MakeEspeakVoice([&sink] {
    auto s = std::make_unique<SharedSink>();
    s->inner = &sink;
    return s;
  });
}

}  // namespace

TEST(EspeakVoice, SilenceAddsItsLength) {
  // Declared before the voice and so destroyed after it, once the worker that writes here has been
  // joined.
  speech::MemorySink sink;
  auto voice = MemoryVoice(sink);
  Ends ends;
  ends.Hook(*voice);
  ASSERT_TRUE(voice->Speak("one two"));
  ASSERT_TRUE(ends.WaitFor(1));
  ASSERT_GT(sink.sampleRate, 0);
  size_t plain = sink.samples.size();
  // The memory sink appends, so the first utterance must go before the second is measured.
  sink.samples.clear();
  ASSERT_TRUE(voice->Speak("one<SILENCE MSEC=\"500\"/>two"));
  ASSERT_TRUE(ends.WaitFor(2));
  // The extra samples as seconds: 11025 more at 22050 Hz would be exactly 0.5.
  double added = (static_cast<double>(sink.samples.size()) - static_cast<double>(plain)) / sink.sampleRate;
  // The wide tolerance leaves room for the two words being spoken with other timing around the
  // break.
  EXPECT_NEAR(added, 0.5, 0.3);
  EXPECT_TRUE(voice->IsDone());
}

TEST(EspeakVoice, PurgeStopsSamplesAndEndsOnce) {
  speech::MemorySink sink;
  auto voice = MemoryVoice(sink);
  Ends ends;
  ends.Hook(*voice);
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  // Runs on the worker with each chunk and tells the test that synthesis is under way.
  sink.onWrite = [&](size_t) {
    std::lock_guard<std::mutex> l(m);
    started = true;
    cv.notify_all();
  };
  std::string longText;
  for (int i = 0; i < 10; ++i) longText += "This sentence is long enough to take a while. ";
  ASSERT_TRUE(voice->Speak(longText));
  {
    std::unique_lock<std::mutex> l(m);
    // Purging before this could find the text still in the queue, and the stopping of running
    // speech would go untested.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return started; }));
  }
  voice->Purge();
  // Purge does not wait for the utterance being spoken; its end comes from the worker.
  ASSERT_TRUE(ends.WaitFor(1));
  size_t after = sink.samples.size();
  // Far less than the whole text (minutes of audio) was produced.
  EXPECT_LT(after, static_cast<size_t>(sink.sampleRate) * 30);
  // The next utterance still speaks, and the purged one did not end twice.
  ASSERT_TRUE(voice->Speak("done"));
  // Had the purged utterance ended twice, this could return early, and the total would pass 2.
  ASSERT_TRUE(ends.WaitFor(2));
  EXPECT_EQ(ends.count, 2);
}

// A voice at volume 0 sends no sample at all, whatever the markup (an emphasised Alt key, spelled
// letters) and with the warning tone asked for; one turned down while it speaks stops sending at
// once (the chunk being handed over may still arrive); turned up again it speaks.
TEST(EspeakVoice, VolumeZeroSendsNoSample) {
  speech::MemorySink sink;
  std::mutex m;
  std::condition_variable cv;
  size_t writes = 0;
  sink.onWrite = [&](size_t) {
    std::lock_guard<std::mutex> l(m);
    ++writes;
    cv.notify_all();
  };
  auto voice = MemoryVoice(sink);
  Ends ends;
  ends.Hook(*voice);
  ASSERT_TRUE(voice->SetVolume(0));
  // Asked for while silent: the first silent utterance uses the request up, so no tone is left
  // over for the audible ones below.
  ASSERT_TRUE(voice->PlayWarningTone());
  ASSERT_TRUE(voice->Speak("list<silence msec='300'/> <EMPH><PRON SYM='aa l t' >Alt-</PRON><SPELL>P</SPELL></EMPH>"
                           "<silence msec='500'/>Paper tray"));
  ASSERT_TRUE(voice->Speak("<EMPH>Quantity</EMPH> 12"));
  // Silent utterances still report their ends, so a caller waiting for them does not hang.
  ASSERT_TRUE(ends.WaitFor(2));
  EXPECT_EQ(sink.samples.size(), 0u);
  // Counted by Open, so 0 shows that the sink was not even opened.
  EXPECT_EQ(sink.utterances, 0);

  ASSERT_TRUE(voice->SetVolume(100));
  std::string longText;
  for (int i = 0; i < 10; ++i) longText += "This sentence is long enough to take a while. ";
  ASSERT_TRUE(voice->Speak(longText));
  size_t atSilence;
  {
    std::unique_lock<std::mutex> l(m);
    // Waits for the first chunk, so that the volume drops in the middle of the utterance.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return writes > 0; }));
  }
  ASSERT_TRUE(voice->SetVolume(0));
  {
    std::lock_guard<std::mutex> l(m);
    // Taken after SetVolume has returned: a later write can only be that of a chunk whose volume
    // was read before.
    atSilence = writes;
  }
  ASSERT_TRUE(ends.WaitFor(3));
  {
    std::lock_guard<std::mutex> l(m);
    // With 5 writes counted, 6 passes and 7 fails.
    EXPECT_LE(writes, atSilence + 1);
  }
  EXPECT_LT(sink.samples.size(), static_cast<size_t>(sink.sampleRate) * 30);

  ASSERT_TRUE(voice->SetVolume(100));
  // Samples pile up over the utterances, so only growth from here shows that the voice speaks
  // again.
  const size_t before = sink.samples.size();
  ASSERT_TRUE(voice->Speak("<EMPH>ready</EMPH>"));
  ASSERT_TRUE(ends.WaitFor(4));
  EXPECT_GT(sink.samples.size(), before);
}

TEST(EspeakVoice, RecordingAndWavVoices) {
  fs::path dir = fs::temp_directory_path() / ("voice_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string record = (dir / "record.txt").string();
  std::string error;
  // One voice with two outputs: the text goes to the record and the sound to utt-0001.wav in the
  // same folder.
  auto voice = speech::CreateVoice("record:" + record + ",wav:" + dir.string(), &error);
  ASSERT_TRUE(error.empty()) << error;
  Ends ends;
  ends.Hook(*voice);
  ASSERT_TRUE(voice->Speak("Tray <EMPH>one</EMPH>"));
  ASSERT_TRUE(ends.WaitFor(1));
  // Joins the worker and closes the record before it is read.
  voice.reset();
  std::ifstream in(record);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_NE(line.find("\tended\t"), std::string::npos) << line;
  // The last two fields: the markup as handed over, then the text without it.
  EXPECT_NE(line.find("\tTray <EMPH>one</EMPH>\tTray one"), std::string::npos) << line;
  // The header alone is 44 bytes; anything above that is sound.
  EXPECT_GT(fs::file_size(dir / "utt-0001.wav"), 44u);
  fs::remove_all(dir);
}

// The stamp sink: each utterance's first sample, on the steady clock, beside its plain text.
TEST(EspeakVoice, StampSinkTimesEachUtterancesFirstSample) {
  fs::path dir = fs::temp_directory_path() / ("stamp_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string stamps = (dir / "stamps.txt").string();
  std::string error;
  auto voice = speech::CreateVoice("record:" + (dir / "record.txt").string() + ",stamp:" + stamps, &error);
  ASSERT_TRUE(error.empty()) << error;
  Ends ends;
  ends.Hook(*voice);
  // The same steady clock as the sink's, so the two can be compared directly.
  const long long before =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  ASSERT_TRUE(voice->Speak("Tray <EMPH>one</EMPH>"));
  // The tab would add a field to the line if the sink did not replace it.
  ASSERT_TRUE(voice->Speak("Copies\t2"));
  ASSERT_TRUE(ends.WaitFor(2));
  voice.reset();
  std::ifstream in(stamps);
  std::vector<std::pair<long long, std::string>> lines;
  for (std::string line; std::getline(in, line);) {
    // The first tab ends the stamp; the rest of the line is the label.
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    lines.push_back({std::stoll(line.substr(0, tab)), line.substr(tab + 1)});
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_GE(lines[0].first, before);
  // Utterances are spoken one after the other, so the stamps cannot go backwards.
  EXPECT_GE(lines[1].first, lines[0].first);
  EXPECT_EQ(lines[0].second, "Tray one");
  EXPECT_EQ(lines[1].second, "Copies 2");  // one line each, whatever the text holds
  // One lacks its file, the other names an output not allowed after the comma. The latter is
  // refused before the record is opened, so no file x is left behind.
  for (const char* bad : {"stamp:", "record:x,pulse"}) {
    error.clear();
    speech::CreateVoice(bad, &error);
    EXPECT_FALSE(error.empty()) << bad;
  }
  fs::remove_all(dir);
}

namespace {
// Makes the file read-only, for root too where the file system allows (immutable); false when it
// can still be written.
bool MakeReadOnly(const fs::path& file) {
  fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  if (::geteuid() == 0) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    // The flags are read first and one is added, so the others the file carries stay set.
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
  }
  // The trial open decides, not the calls above: setting the flag can fail, for example where the
  // file system lacks it.
  const int w = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (w < 0) return true;
  ::close(w);
  return false;
}
// An immutable file cannot be deleted, so this must run before the folder is removed.
void UndoReadOnly(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = 0;
  if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL)) {
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  if (fd >= 0) ::close(fd);
}
}  // namespace

// No sound server: a voice that cannot be opened falls back to ALSA where its default device
// opens (here a file, through a configuration of the test's own), else is mute; either way the
// reason is told, and on standard error for the voice of TOLVI_VOICE.
TEST(CreateVoice, AVoiceThatCannotBeOpenedFallsBackAndSaysWhy) {
  const fs::path dir = fs::temp_directory_path() / ("fallback_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path played = dir / "played.raw";
  const std::string toFile = (dir / "file.conf").string(), noDevice = (dir / "none.conf").string();
  // Replaces ALSA's default device with one that copies the samples to a file and passes them on
  // to a null device, so no sound card is needed.
  std::ofstream(toFile) << "pcm.!default { type file slave.pcm \"quiet\" file \"" << played.string()
                        << "\" format \"raw\" }\npcm.quiet { type null }\n";
  // Names a card the machine is expected not to have, so the default device fails to open.
  std::ofstream(noDevice) << "pcm.!default { type hw card 31 }\n";
  // No server listens on this socket, so PulseAudio fails even where the user's own server runs.
  setenv("PULSE_SERVER", ("unix:" + (dir / "no-server").string()).c_str(), 1);
  const std::string noPulse = "PulseAudio: Connection refused", noAlsa = "ALSA: No such file or directory";
  const std::string voices =
      "no such voice; there are pulse, alsa, null, wav:DIR, stamp:FILE, record:FILE, record:FILE,wav:DIR and "
      "record:FILE,stamp:FILE";
  // Recording voices that cannot write where they are told to.
  const std::string missing = (dir / "missing").string(), readOnly = (dir / "read-only.txt").string();
  // The content shows at the end that a refused record did not truncate the file.
  std::ofstream(readOnly) << "kept\n";
  const bool unwritable = MakeReadOnly(readOnly);
  const std::string noSuch = "No such file or directory";
  const auto recordFails = [&](const std::string& file, const std::string& why) {
    return "the voice \"record:" + file + "\" cannot be opened (the record " + file + " cannot be written: " + why +
           "); speaking through ALSA instead";
  };
  struct Case {
    std::string spec;
    // Refers to toFile or noDevice, which outlive the cases.
    const std::string& alsa;
    std::string error;
    bool heard;
  };
  // The reasons follow the order of the fallback table and leave out the output already named: a
  // failed "pulse" lists only ALSA as the other, a failed "record:" lists PulseAudio and then
  // ALSA.
  std::vector<Case> cases = {
      {"pulse", toFile, "the voice \"pulse\" cannot be opened (" + noPulse + "); speaking through ALSA instead", true},
      {"bogus", toFile, "the voice \"bogus\" cannot be opened (" + voices + "); speaking through ALSA instead", true},
      {"wav:", toFile, "the voice \"wav:\" cannot be opened (wav: needs a folder); speaking through ALSA instead", true},
      {"alsa", toFile, "", true},
      {"pulse", noDevice,
       "the voice \"pulse\" cannot be opened (" + noPulse + "); no other output opens (" + noAlsa + "): the voice is mute",
       false},
      {"alsa", noDevice,
       "the voice \"alsa\" cannot be opened (" + noAlsa + "); no other output opens (" + noPulse + "): the voice is mute",
       false},
      {"record:" + missing + "/voice.txt", toFile, recordFails(missing + "/voice.txt", noSuch), true},
      {"record:" + dir.string(), toFile, recordFails(dir.string(), "Is a directory"), true},
      {"wav:" + missing, toFile,
       "the voice \"wav:" + missing + "\" cannot be opened (the folder " + missing + " cannot be written: " + noSuch +
           "); speaking through ALSA instead",
       true},
      {"record:" + (dir / "kept.txt").string() + ",wav:" + missing, noDevice,
       "the voice \"record:" + (dir / "kept.txt").string() + ",wav:" + missing + "\" cannot be opened (the folder " +
           missing + " cannot be written: " + noSuch + "); no other output opens (" + noPulse + "; " + noAlsa +
           "): the voice is mute",
       false},
  };
  if (unwritable) {
    // Root is stopped by the immutable flag and other users by the permission bits, and the system
    // words the two differently.
    const std::string why = ::geteuid() == 0 ? "Operation not permitted" : "Permission denied";
    cases.push_back({"record:" + readOnly, toFile, recordFails(readOnly, why), true});
  } else {
    std::printf("the read-only record's row is left out: this file system lets the test write a read-only file\n");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec + (" with " + c.alsa));
    // Set before the voice is created, because that is when the default device is first tried.
    setenv("ALSA_CONFIG_PATH", c.alsa.c_str(), 1);
    // Sound from an earlier row must not count for this one.
    fs::remove(played);
    std::string error;
    auto voice = speech::CreateVoice(c.spec, &error);
    EXPECT_EQ(error, c.error);
    Ends ends;
    ends.Hook(*voice);
    ASSERT_TRUE(voice->Speak("Tray one"));
    // A mute voice must end its utterance too, or callers would wait for ever.
    ASSERT_TRUE(ends.WaitFor(1));
    // Closes the sink's device before the file is measured.
    voice.reset();
    // The file must hold bytes; its mere existence would not prove that sound was sent.
    EXPECT_EQ(fs::exists(played) && fs::file_size(played) > 0, c.heard);
  }
  // Comes before the folder's removal, which an immutable file would block.
  UndoReadOnly(readOnly);
  std::string kept;
  std::getline(std::ifstream(readOnly), kept);
  EXPECT_EQ(kept, "kept");
  // Checking whether a folder can be written must not create it.
  EXPECT_FALSE(fs::exists(missing));
  // The voice of TOLVI_VOICE says so on standard error, a recording voice that cannot write too.
  setenv("ALSA_CONFIG_PATH", noDevice.c_str(), 1);
  const struct {
    std::string spec, why;
  } named[] = {
      {"bogus", voices},
      {"record:" + missing + "/voice.txt", "the record " + missing + "/voice.txt cannot be written: " + noSuch},
  };
  for (const auto& n : named) {
    setenv("TOLVI_VOICE", n.spec.c_str(), 1);
    testing::internal::CaptureStderr();
    speech::CreateVoiceFromEnvironment().reset();
    // The whole of standard error is compared, so a line printed by ALSA itself would fail the
    // test as well.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string(program_invocation_short_name) + ": the voice \"" + n.spec + "\" cannot be opened (" + n.why +
                  "); no other output opens (" + noPulse + "; " + noAlsa + "): the voice is mute\n");
  }
  // Later tests in this process would otherwise inherit the broken outputs.
  unsetenv("TOLVI_VOICE");
  unsetenv("ALSA_CONFIG_PATH");
  unsetenv("PULSE_SERVER");
  fs::remove_all(dir);
}

// A private PulseAudio daemon with a null sink.
TEST(EspeakVoice, PulseSink) {
  fs::path dir = fs::temp_directory_path() / ("pulse_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string socket = (dir / "native").string();
  // The daemon gets only these two variables, both pointing into the test's folder, which keeps it
  // apart from the user's own PulseAudio files.
  std::string envRuntime = "XDG_RUNTIME_DIR=" + dir.string();
  std::string envHome = "HOME=" + dir.string();
  std::string sockArg = "module-native-protocol-unix socket=" + socket + " auth-anonymous=1";
  // Loads only the two modules named here and no default script. The null sink takes the place of
  // a sound card, and the daemon stays in the foreground so that its process id remains the one
  // spawned.
  std::vector<std::string> args = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                   "--use-pid-file=no", "--disable-shm=yes", "-L", "module-null-sink",
                                   "-L", sockArg};
  std::vector<char*> argv;
  // The pointers lead into args, which must not change until the spawn is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp = {envRuntime.data(), envHome.data(), nullptr};
  pid_t pid = 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, (dir / "pulse.log").c_str(), O_WRONLY | O_CREAT, 0600);
  // Returns the error number itself and finds the program through PATH.
  int rc = posix_spawnp(&pid, "pulseaudio", &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) GTEST_SKIP() << "pulseaudio cannot start";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The socket's appearance is the sign that the daemon accepts connections.
  while (!fs::exists(socket) && std::chrono::steady_clock::now() < deadline) {
    // A daemon that has already exited will make no socket, so the wait ends early.
    if (waitpid(pid, nullptr, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!fs::exists(socket)) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    fs::remove_all(dir);
    GTEST_SKIP() << "the private pulseaudio daemon did not start";
  }
  setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
  {
    // The inner scope destroys the sink and the voice while the daemon still runs.
    auto sink = speech::MakePulseSink("voice_test");
    ASSERT_TRUE(sink->Open(22050));
    // A tenth of a second of silence at 22050 Hz.
    std::vector<int16_t> samples(2205, 0);
    EXPECT_TRUE(sink->Write(samples.data(), samples.size()));
    // Waits until the daemon has played the samples.
    sink->Close(true);
    auto voice = speech::CreateVoice("pulse");
    Ends ends;
    ends.Hook(*voice);
    ASSERT_TRUE(voice->Speak("ready"));
    EXPECT_TRUE(ends.WaitFor(1));
  }
  unsetenv("PULSE_SERVER");
  kill(pid, SIGTERM);
  // Waits for the daemon to exit before its socket and log are deleted with the folder.
  waitpid(pid, nullptr, 0);
  fs::remove_all(dir);
}
