// RNOstrel: the native class behind the script module "TarselRNOstrel", the native half of the
// crash-reporting SDK. It starts and stops the native SDK (libostrel.so), hands it envelopes and
// scope data, triggers a test crash and gives fixed answers for what the platform does not
// provide.
//
// The bridge creates one instance per script environment, dispatches every call on that
// environment's script thread, and deletes the instance when the environment is torn down.
#pragma once

#include <string>

#include "Quorin/turbomodule/NativeJsValue.h"
#include "Quorin/turbomodule/Promise.h"
#include "Quorin/turbomodule/QuorinTurboModule.h"

class RNOstrel : public com::tarsel::quorin::turbomodule::QuorinTurboModule {
  public:
    using JSObject = com::tarsel::quorin::turbomodule::JSObject;
    using MethodRegistry = com::tarsel::quorin::turbomodule::MethodRegistry;
    using Promise = com::tarsel::quorin::turbomodule::Promise;

    RNOstrel();
    // Closes the native SDK when this module started it and did not close it since, unless a
    // module of another environment still has it started (the SDK is one per process).
    ~RNOstrel() override;

    RNOstrel(const RNOstrel&) = delete;
    RNOstrel& operator=(const RNOstrel&) = delete;

    // Adds the 23 script-visible methods. A failure inside ends the process.
    void registerMethods(MethodRegistry& registry) noexcept override;

    // Reads "debug" at once; the promise's executor starts the SDK with the other options and
    // fulfils with true, or rejects with "ostrel_init failed". A mistyped option throws.
    Promise initNativeSdk(JSObject options);
    Promise closeNativeSdk();
    Promise captureEnvelope(std::string envelope, JSObject options);
    // Ends the process with a segmentation fault.
    [[noreturn]] void crash();
    void setExtra(std::string key, std::string value);
    void setTag(std::string key, std::string value);
    void enableNativeFramesTracking();
    void addBreadcrumb(JSObject breadcrumb);
    void clearBreadcrumbs();
    Promise captureScreenshot();
    Promise fetchNativeRelease();
    Promise fetchNativeSdkInfo();
    Promise fetchNativeDeviceContexts();
    Promise fetchNativeAppStart();
    Promise fetchNativeFrames();
    void setUser(JSObject first, JSObject second);
    void setContext(std::string key, JSObject context);
    Promise fetchModules();
    Promise fetchViewHierarchy();
    JSObject startProfiling();
    JSObject stopProfiling();
    Promise fetchNativePackageName();
    Promise fetchNativeStackFramesBy(JSObject frames);

  private:
    // Set by a successful start, cleared by closeNativeSdk's executor; read only at teardown.
    bool nativeSdkInitialized_;
    // The "debug" option of the last start that gave it as a boolean.
    bool debug_;
};
