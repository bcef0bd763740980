#pragma once

#include <jni.h>

#include "runtime/export.h"

// JNI entry points of the library; the VM calls them on its own threads.
// JNI_OnLoad (declared by jni.h) starts the IPC listener and registers, on the
// class ORLITH_JAVA_CLASS_PATH, the natives "nativeInit" ()V, "getWritePipe" ()I
// and "getReadPipe" ()I; it returns JNI_VERSION_1_4, or -1 when the
// environment, the class or the registration fails. The first pipe native
// builds the IPC channel once for the life of the process; both then return
// the same two descriptors (-1 while the pipes cannot be made). JNI_OnUnload
// does nothing.
extern "C" {
// "nativeInit": only logs.
ORLITH_EXPORT void NativeInit(JNIEnv* env, jclass native_class);
}
