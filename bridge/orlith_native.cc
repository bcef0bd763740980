// The library's face towards the Java VM: the load hook registers the natives
// of OrlithNative, and the first pipe native builds the IPC channel.
#include "bridge/orlith_native.h"

#include <memory>
#include <mutex>
#include <utility>

#include "bridge/ipc_pipe_channel.h"
#include "bridge/orlith_message_sender.h"
#include "bridge/orlith_request_message_handler.h"
#include "messaging/descriptor_listener.h"
#include "runtime/log.h"

namespace {

// Process-wide, released in reverse order at exit. Once the channel exists the
// sender and the handler hold each other and the pipe holds the listener, so
// they live until the process ends; JNI_OnUnload tears nothing down.
std::shared_ptr<vantor::DescriptorListener> ipc_descriptor_listener;
std::shared_ptr<tovo_orlith::OrlithMessageSender> ipc_message_sender;
int java_read_pipe_fd = -1;   // read end of the native-to-Java pipe
int java_write_pipe_fd = -1;  // write end of the Java-to-native pipe
// Makes the check and the build of the channel one step, and guards every
// slot above.
std::mutex ipc_channel_mutex;

struct JavaPipeFds {
  int read_fd;
  int write_fd;
};

// Builds the channel unless it exists; the Java side's two descriptors, -1
// while no channel could be built (the next call tries again).
JavaPipeFds EnsureIpcChannel() {
  std::lock_guard<std::mutex> lock(ipc_channel_mutex);
  if (!ipc_message_sender) {
    std::unique_ptr<tovo_orlith::IpcPipeChannel> pipe = tovo_orlith::IpcPipeChannel::Create(
        &java_read_pipe_fd, &java_write_pipe_fd, ipc_descriptor_listener);
    if (!pipe) {
      tovo::LogWrapper().stream() << "Unable to create pipe!";
    } else {
      auto handler = std::make_shared<tovo_orlith::OrlithRequestMessageHandler>();
      // Requests may be dispatched from here on, on the dispatcher's thread.
      ipc_message_sender = std::make_shared<tovo_orlith::OrlithMessageSender>(std::move(pipe), handler);
      handler->SetSender(ipc_message_sender);
    }
  }
  return {java_read_pipe_fd, java_write_pipe_fd};
}

jint GetWritePipe(JNIEnv*, jclass) {
  const int fd = EnsureIpcChannel().write_fd;
  tovo::LogWrapper().stream() << "Returning write pipe " << fd;
  return fd;
}

jint GetReadPipe(JNIEnv*, jclass) {
  const int fd = EnsureIpcChannel().read_fd;
  tovo::LogWrapper().stream() << "Returning read pipe " << fd;
  return fd;
}

}  // namespace

extern "C" {

ORLITH_EXPORT jint JNI_OnLoad(JavaVM* vm, void*) {
  {
    std::lock_guard<std::mutex> lock(ipc_channel_mutex);
    if (!ipc_descriptor_listener) {
      ipc_descriptor_listener = std::make_shared<vantor::DescriptorListener>();
      // Its failure shows later: a channel built then receives no frames.
      (void)ipc_descriptor_listener->Start();
    }
  }
  JNIEnv* env = nullptr;
  if (vm == nullptr || vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4) != JNI_OK ||
      env == nullptr) {
    tovo::LogWrapper().stream() << "Unable to get the JNI environment";
    return -1;
  }
  jclass native_class = env->FindClass(ORLITH_JAVA_CLASS_PATH);
  if (native_class == nullptr) {
    // The VM's exception stays pending for the loader to report.
    tovo::LogWrapper().stream() << "Unable to find class " << ORLITH_JAVA_CLASS_PATH;
    return -1;
  }
  static const JNINativeMethod kNatives[] = {
      {const_cast<char*>("nativeInit"), const_cast<char*>("()V"),
       reinterpret_cast<void*>(&NativeInit)},
      {const_cast<char*>("getWritePipe"), const_cast<char*>("()I"),
       reinterpret_cast<void*>(&GetWritePipe)},
      {const_cast<char*>("getReadPipe"), const_cast<char*>("()I"),
       reinterpret_cast<void*>(&GetReadPipe)},
  };
  if (env->RegisterNatives(native_class, kNatives, 3) < 0) {
    tovo::LogWrapper().stream() << "Unable to register the natives of " << ORLITH_JAVA_CLASS_PATH;
    return -1;
  }
  return JNI_VERSION_1_4;
}

// Nothing is torn down, but nothing of the library may go on waiting for a
// Java side that has gone: the channel closes, which ends every wait for it.
ORLITH_EXPORT void JNI_OnUnload(JavaVM*, void*) {
  std::shared_ptr<tovo_orlith::OrlithMessageSender> sender;
  {
    std::lock_guard<std::mutex> lock(ipc_channel_mutex);
    sender = ipc_message_sender;
  }
  if (sender) sender->CloseChannel();
}

ORLITH_EXPORT void NativeInit(JNIEnv*, jclass) { tovo::LogWrapper().stream() << "NativeInit"; }

}  // extern "C"
