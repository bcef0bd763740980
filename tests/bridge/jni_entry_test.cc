// The JNI entry points against a stand-in VM: the load hook's steps and their
// failures, the natives it registers, and the one IPC channel they build.
// The listener and the channel are process-wide and live until the process
// ends, so each test runs in a child process of its own and starts from a
// library that was never loaded.
#include <gtest/gtest.h>
#include <jni.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bridge/orlith_ipc_request_dispatcher.h"
#include "bridge/orlith_native.h"
#include "tests/bridge/ipc_peer.h"
#include "tests/runtime/test_support.h"

namespace tovo_orlith {
namespace {

// A VM that offers only what the load hook uses, each step able to fail.
struct FakeVm {
  jint get_env_result = JNI_OK;
  bool class_found = true;
  jint register_result = 0;

  std::vector<jint> versions_asked;
  std::vector<std::string> classes_asked;
  struct Native {
    std::string name;
    std::string signature;
    void* function;
  };
  std::vector<Native> natives;

  JNIInvokeInterface_ invoke{};
  JNINativeInterface_ native{};
  JavaVM vm{&invoke};
  JNIEnv env{&native};

  FakeVm() {
    current = this;
    invoke.GetEnv = [](JavaVM*, void** out, jint version) -> jint {
      current->versions_asked.push_back(version);
      if (current->get_env_result != JNI_OK) return current->get_env_result;
      *out = &current->env;
      return JNI_OK;
    };
    native.FindClass = [](JNIEnv*, const char* name) -> jclass {
      current->classes_asked.push_back(name);
      static int the_class;
      return current->class_found ? reinterpret_cast<jclass>(&the_class) : nullptr;
    };
    native.RegisterNatives = [](JNIEnv*, jclass, const JNINativeMethod* methods, jint n) -> jint {
      if (current->register_result < 0) return current->register_result;
      for (jint i = 0; i < n; ++i) {
        current->natives.push_back({methods[i].name, methods[i].signature, methods[i].fnPtr});
      }
      return 0;
    };
  }
  ~FakeVm() { current = nullptr; }

  jint Load() { return JNI_OnLoad(&vm, nullptr); }
  jint CallIntNative(const std::string& name) {
    for (const Native& n : natives) {
      if (n.name == name) return reinterpret_cast<jint (*)(JNIEnv*, jclass)>(n.function)(&env, nullptr);
    }
    ADD_FAILURE() << name << " is not registered";
    return -2;
  }
  int ReadPipe() { return CallIntNative("getReadPipe"); }
  int WritePipe() { return CallIntNative("getWritePipe"); }

  static FakeVm* current;
};
FakeVm* FakeVm::current = nullptr;

int CountLines(const std::string& text) {
  const auto lines = tovo_test::AndroidLines();
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const tovo_test::AndroidLine& l) {
    return l.tag == "log_wrapper" && l.text == text;
  }));
}

// A request to an unmapped client: answered without making anything.
void ExpectAnswered(int java_read_fd, int java_write_fd, uint32_t sequence) {
  tovo_orlith_test::IpcPeer peer(java_read_fd, java_write_fd);
  StopAdvertisingRequest request;
  request.set_client_id(99);
  ASSERT_TRUE(peer.SendRequest(kStopAdvertisingId, sequence, request.SerializeAsString()));
  EXPECT_TRUE(peer.ExpectResponse(kStopAdvertisingId, sequence));
}

// Runs `body` in a forked child, where nothing process-wide exists yet; the
// child prints its failures and its exit status fails the test here.
void InFreshProcess(const std::function<void()>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0) << "fork failed";
  if (pid == 0) {
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    // No exit handlers: the channel's threads stay as the process ends.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pid_t done = 0;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) {
    usleep(10 * 1000);
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the child did not finish within 60 s";
  }
  ASSERT_EQ(done, pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failures are printed above";
}

TEST(JniEntry, LoadRegistersTheThreeNativesOnOrlithNative) {
  InFreshProcess([] {
    FakeVm vm;
    EXPECT_EQ(vm.Load(), 0x10004);
    EXPECT_EQ(vm.versions_asked, (std::vector<jint>{0x10004}));
    ASSERT_EQ(vm.classes_asked.size(), 1u);
    const std::string path = vm.classes_asked[0];
    EXPECT_EQ(path, ORLITH_JAVA_CLASS_PATH);
    const std::string tail = "/connection/service/mdns/OrlithNative";
    ASSERT_GT(path.size(), tail.size());
    EXPECT_EQ(path.substr(path.size() - tail.size()), tail);
    ASSERT_EQ(vm.natives.size(), 3u);
    EXPECT_EQ(vm.natives[0].name, "nativeInit");
    EXPECT_EQ(vm.natives[0].signature, "()V");
    EXPECT_EQ(vm.natives[1].name, "getWritePipe");
    EXPECT_EQ(vm.natives[1].signature, "()I");
    EXPECT_EQ(vm.natives[2].name, "getReadPipe");
    EXPECT_EQ(vm.natives[2].signature, "()I");
    EXPECT_EQ(vm.natives[0].function, reinterpret_cast<void*>(&NativeInit));
  });
}

TEST(JniEntry, AFailingStepReturnsMinusOneAndStopsThere) {
  InFreshProcess([] {
    {
      EXPECT_EQ(JNI_OnLoad(nullptr, nullptr), -1);
    }
    {
      FakeVm vm;
      vm.get_env_result = JNI_EVERSION;
      EXPECT_EQ(vm.Load(), -1);
      EXPECT_TRUE(vm.classes_asked.empty());
    }
    {
      FakeVm vm;
      vm.class_found = false;
      EXPECT_EQ(vm.Load(), -1);
      EXPECT_TRUE(vm.natives.empty());
    }
    {
      FakeVm vm;
      vm.register_result = JNI_ERR;
      EXPECT_EQ(vm.Load(), -1);
    }
    // The failed loads left the listener running: a later load serves the channel.
    FakeVm vm;
    ASSERT_EQ(vm.Load(), 0x10004);
    const int read_fd = vm.ReadPipe();
    const int write_fd = vm.WritePipe();
    ASSERT_GE(read_fd, 0);
    ASSERT_GE(write_fd, 0);
    ExpectAnswered(read_fd, write_fd, 1);
  });
}

TEST(JniEntry, PipeNativesBuildOneChannelOnceAndItServesRequests) {
  InFreshProcess([] {
    tovo_test::ClearAndroidLines();
    FakeVm vm;
    ASSERT_EQ(vm.Load(), 0x10004);
    const int fds_before = [] {
      int n = 0;
      for (int fd = 0; fd < 1024; ++fd) n += fcntl(fd, F_GETFD) != -1;
      return n;
    }();
    // Both natives at once, from two threads, several times each.
    std::atomic<int> reads[8], writes[8];
    std::thread reader([&] {
      for (auto& r : reads) r = vm.ReadPipe();
    });
    std::thread writer([&] {
      for (auto& w : writes) w = vm.WritePipe();
    });
    reader.join();
    writer.join();
    const int read_fd = reads[0];
    const int write_fd = writes[0];
    ASSERT_GE(read_fd, 0);
    ASSERT_GE(write_fd, 0);
    EXPECT_NE(read_fd, write_fd);
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(reads[i], read_fd);
      EXPECT_EQ(writes[i], write_fd);
    }
    int fds_after = 0;
    for (int fd = 0; fd < 1024; ++fd) fds_after += fcntl(fd, F_GETFD) != -1;
    // One pair of pipes, not two, and the wake-up descriptor of the thread
    // that drains the native side's writes.
    EXPECT_EQ(fds_after - fds_before, 5);
    EXPECT_EQ(CountLines("Returning read pipe " + std::to_string(read_fd)), 8);
    EXPECT_EQ(CountLines("Returning write pipe " + std::to_string(write_fd)), 8);

    // nativeInit leaves the channel as it is.
    reinterpret_cast<void (*)(JNIEnv*, jclass)>(vm.natives[0].function)(&vm.env, nullptr);
    EXPECT_EQ(CountLines("NativeInit"), 1);
    ExpectAnswered(read_fd, write_fd, 7);
    // The unload hook closes it, so nothing goes on waiting for a Java side
    // that has gone; the natives still return the same descriptors.
    JNI_OnUnload(&vm.vm, nullptr);
    char byte = 0;
    EXPECT_EQ(::read(read_fd, &byte, 1), 0) << "the native side's write end is still open";
    EXPECT_EQ(vm.ReadPipe(), read_fd);
  });
}

TEST(JniEntry, WithoutDescriptorsThePipeNativesReturnMinusOneUntilPipesCanBeMade) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's pointer checks open a pipe of their own and misreport without one.
  GTEST_SKIP() << "needs a process that can run out of descriptors";
#endif
  InFreshProcess([] {
    tovo_test::ClearAndroidLines();
    FakeVm vm;
    ASSERT_EQ(vm.Load(), 0x10004);
    // Use up every descriptor below a lowered limit.
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);

    EXPECT_EQ(vm.ReadPipe(), -1);
    EXPECT_EQ(vm.WritePipe(), -1);
    EXPECT_EQ(CountLines("Unable to create pipe!"), 2);
    EXPECT_EQ(CountLines("Returning read pipe -1"), 1);

    for (int fd : fillers) close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    const int read_fd = vm.ReadPipe();
    const int write_fd = vm.WritePipe();
    ASSERT_GE(read_fd, 0);
    ASSERT_GE(write_fd, 0);
    ExpectAnswered(read_fd, write_fd, 3);
  });
}

}  // namespace
}  // namespace tovo_orlith
