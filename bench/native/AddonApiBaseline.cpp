// bench_napi.node: the dispatch benchmark's baseline written with node-addon-api, the C++ layer
// most addons use, the way its documentation writes addons: one CallbackInfo per call, typed
// wrappers, C++ exceptions for failures. The methods read and write the same script values
// through the same Node-API calls as the raw baseline, as far as the wrappers express them.
//
// exports.module: the module's methods doing the module's SDK work; exports.bare: without it.
#include <napi.h>

#include <memory>
#include <string>
#include <utility>

#include "BaselineValue.h"
#include "ostrel.h"
#include "quorin/src/Base64.h"
#include "tests/support/SettlePool.h"

namespace bench {
namespace {

// ---- reading script values --------------------------------------------------------------------

Value readValue(const Napi::Value& value, napi_valuetype type, size_t depth);

// Walks the names Node-API lists for the object: its enumerable string keys, inherited ones
// included. The depth passed in is already that of the properties, since readValue adds one before
// calling, so it goes on unchanged.
Object readObject(const Napi::Object& object, size_t depth) {
    const Napi::Array names = object.GetPropertyNames();
    const uint32_t count = names.Length();
    Object result;
    for (uint32_t i = 0; i < count; ++i) {
        const Napi::Value key = names.Get(i);
        const Napi::Value property = object.Get(key);
        const napi_valuetype type = property.Type();
        // An undefined property leaves no entry, while an undefined array element is kept as null:
        // {a: undefined, b: 1} becomes a map holding b alone, [undefined, 1] an array of two.
        if (type == napi_undefined) {
            continue;
        }
        Value converted = readValue(property, type, depth);
        result.insert_or_assign(key.As<Napi::String>().Utf8Value(), std::move(converted));
    }
    return result;
}

// Recurses together with readObject. The caller passes the type it has already fetched, so it is
// not asked for again here. Scalars return from the switch; whatever reaches the default,
// functions included, is read as an array or by its properties.
Value readValue(const Napi::Value& value, napi_valuetype type, size_t depth) {
    switch (type) {
        case napi_undefined:
        case napi_null:
            return Value{nullptr};
        case napi_boolean:
            return Value{value.As<Napi::Boolean>().Value()};
        case napi_number:
            return Value{value.As<Napi::Number>().DoubleValue()};
        case napi_string:
            return Value{value.As<Napi::String>().Utf8Value()};
        case napi_bigint:
            throw Napi::TypeError::New(value.Env(), "bigint is not supported");
        default:
            break;
    }
    const bool isArray = value.IsArray();
    // The outermost container has depth 0, so containers at depths 0 to 127 are read and one at
    // 128 is refused. Scalars have returned by now and may sit at depth 128. An object that
    // contains itself ends here too, instead of recursing without bound.
    if (depth == kMaxDepth) {
        throw Napi::TypeError::New(value.Env(), "the value nests too deep");
    }
    if (!isArray) {
        return Value{readObject(value.As<Napi::Object>(), depth + 1)};
    }
    const Napi::Array array = value.As<Napi::Array>();
    const uint32_t length = array.Length();
    Array result;
    result.reserve(length);
    for (uint32_t i = 0; i < length; ++i) {
        const Napi::Value element = array.Get(i);
        result.push_back(readValue(element, element.Type(), depth + 1));
    }
    return Value{std::move(result)};
}

// Refuses what requireArgs lets through for an object: null and undefined convert to a null Value
// and an array to an Array, so get_if finds no Object and the call throws.
Object readObjectArgument(const Napi::Value& value) {
    Value read = readValue(value, value.Type(), 0);
    if (auto* object = std::get_if<Object>(&read.v)) {
        return std::move(*object);
    }
    throw Napi::TypeError::New(value.Env(), "an object was expected");
}

// ---- argument checks --------------------------------------------------------------------------

void requireArgs(const Napi::CallbackInfo& info, std::initializer_list<napi_valuetype> types) {
    if (info.Length() < types.size()) {
        throw Napi::TypeError::New(info.Env(), "too few arguments");
    }
    size_t i = 0;
    for (const napi_valuetype expected : types) {
        const napi_valuetype type = info[i++].Type();
        // Null and undefined pass for every expected type and are left to the typed read that
        // follows: setTag(1, "a") fails here, setTag(null, "a") in Utf8Value().
        if (type != expected && type != napi_null && type != napi_undefined) {
            throw Napi::TypeError::New(info.Env(), "an argument of the wrong type");
        }
    }
}

bool exceptionPending(Napi::Env env) {
    return env.IsExceptionPending();
}

// ---- writing script values --------------------------------------------------------------------

Napi::Value makeValue(Napi::Env env, const Value& value) {
    // Fetched for every node of the tree, needed or not, to keep the call sequence of the raw
    // baseline: an object with three scalar entries fetches it four times.
    const Napi::Value null = env.Null();
    // The case numbers are the positions of the alternatives in Value::v. Reordering the variant
    // without changing them would make get_if return null, which the cases dereference.
    switch (value.v.index()) {
        case 0:
            return null;
        case 1:
            return Napi::Boolean::New(env, *std::get_if<bool>(&value.v));
        case 2:
            return Napi::Number::New(env, *std::get_if<double>(&value.v));
        case 3:
            return Napi::String::New(env, *std::get_if<std::string>(&value.v));
        case 4: {
            const Array& array = *std::get_if<Array>(&value.v);
            Napi::Array result = Napi::Array::New(env, array.size());
            for (size_t i = 0; i < array.size(); ++i) {
                result.Set(static_cast<uint32_t>(i), makeValue(env, array[i]));
            }
            return result;
        }
        default: {
            Napi::Object result = Napi::Object::New(env);
            // The map iterates in key order, so {b: 1, a: 2} comes back with a created before b.
            for (const auto& [key, entry] : *std::get_if<Object>(&value.v)) {
                result.Set(key.c_str(), makeValue(env, entry));
            }
            return result;
        }
    }
}

Napi::Value toScript(Napi::Env env, const Value& value) {
    return makeValue(env, value);
}

Napi::Value toScript(Napi::Env env, bool value) {
    return Napi::Boolean::New(env, value);
}

// A double holds integers exactly up to 2^53; beyond that the nearest double reaches script.
Napi::Value toScript(Napi::Env env, long value) {
    return Napi::Number::New(env, static_cast<double>(value));
}

// ---- promises ---------------------------------------------------------------------------------

template <class T>
struct Settle {
    T value;
    napi_deferred deferred;
};

// Runs on the script thread for each record that resolveAndRelease has queued. The type of
// record->value selects the toScript overload.
template <class T>
void settleCallJs(Napi::Env env, Napi::Function /*callback*/, std::nullptr_t* /*context*/,
                  Settle<T>* data) {
    // Takes ownership before anything else, so the record is freed on the early return and when a
    // conversion throws.
    std::unique_ptr<Settle<T>> record(data);
    if (env == nullptr) {
        return;  // torn down: free the record only
    }
    Napi::Value value = toScript(env, record->value);
    NAPI_THROW_IF_FAILED_VOID(env, napi_resolve_deferred(env, record->deferred, value));
}

// The callback is part of the type, so a record of another T cannot be queued on this function by
// mistake.
template <class T>
using SettleFunction = Napi::TypedThreadSafeFunction<std::nullptr_t, Settle<T>, &settleCallJs<T>>;

template <class T>
struct PendingPromise {
    Napi::Promise promise;
    napi_deferred deferred;
    SettleFunction<T> tsfn;
};

template <class T>
PendingPromise<T> newPromise(Napi::Env env) {
    // A Deferred resolves through its own object; its napi_deferred travels in the record instead,
    // since the record is concluded on the script thread after the Deferred is gone.
    napi_deferred deferred = nullptr;
    napi_value promise = nullptr;
    NAPI_THROW_IF_FAILED(env, napi_create_promise(env, &deferred, &promise), PendingPromise<T>{});
    // A queue size of 0 means no limit, and the thread count of 1 stands for the single Release()
    // in resolveAndRelease. No script function is given, which is why settleCallJs ignores its
    // callback parameter.
    return PendingPromise<T>{Napi::Promise(env, promise), deferred,
                             SettleFunction<T>::New(env, "QuorinPromise", 0, 1)};
}

// Usable from any thread. Even when called on the script thread the value goes through the queue,
// so the promise settles after the method has returned it.
template <class T>
void resolveAndRelease(const SettleFunction<T>& tsfn, napi_deferred deferred, T value) {
    auto record = std::make_unique<Settle<T>>(Settle<T>{std::move(value), deferred});
    // Once the call succeeds the callback owns the record and may already have freed it, so
    // release() only forgets the pointer. On failure the unique_ptr still owns it and frees it.
    if (tsfn.NonBlockingCall(record.get()) == napi_ok) {
        record.release();
    }
    // Has to follow the call: it gives up the function's one thread, after which this thread may
    // not use it. A settlement already queued is still delivered.
    tsfn.Release();
}

// Must be run exactly once, because each run queues a settlement for the same deferred and
// releases the function.
struct PoolJob {
    SettleFunction<long> tsfn;
    napi_deferred deferred = nullptr;
    long value = 0;
    void operator()() { resolveAndRelease<long>(tsfn, deferred, value); }
};

using SettlePool = tarsel_test_support::SettlePool<PoolJob>;

// ---- the methods ------------------------------------------------------------------------------

void Noop(const Napi::CallbackInfo& /*info*/) {}

template <bool kSdk>
void SetTag(const Napi::CallbackInfo& info) {
    requireArgs(info, {napi_string, napi_string});
    const std::string key = info[0].As<Napi::String>().Utf8Value();
    const std::string value = info[1].As<Napi::String>().Utf8Value();
    // The bare instantiation still checks and copies both strings, so the two versions differ by
    // the SDK call alone.
    if constexpr (kSdk) {
        ostrel_set_tag(key.c_str(), value.c_str());
    }
}

void AddBreadcrumb(const Napi::CallbackInfo& info) {
    requireArgs(info, {napi_object});
    const Object breadcrumb = readObjectArgument(info[0]);
    (void)breadcrumb;
}

template <bool kSdk>
void SetContext(const Napi::CallbackInfo& info) {
    requireArgs(info, {napi_string, napi_object});
    const std::string key = info[0].As<Napi::String>().Utf8Value();
    Object context = readObjectArgument(info[1]);
    if constexpr (kSdk) {
        ostrel_set_context(key.c_str(), toOstrel(Value{std::move(context)}));
    }
}

Napi::Value StartProfiling(const Napi::CallbackInfo& info) {
    const Value result{notSupported()};
    // An empty Napi::Value becomes a null return to Node-API, which leaves the pending exception
    // to surface in script.
    if (exceptionPending(info.Env())) {
        return Napi::Value();
    }
    return makeValue(info.Env(), result);
}

Napi::Value EchoObject(const Napi::CallbackInfo& info) {
    requireArgs(info, {napi_object});
    // The round trip normalises the object: {b: [undefined], a: undefined} comes back as {b:
    // [null]}.
    const Value object{readObjectArgument(info[0])};
    if (exceptionPending(info.Env())) {
        return Napi::Value();
    }
    return makeValue(info.Env(), object);
}

Napi::Value FetchNativeSdkInfo(const Napi::CallbackInfo& info) {
    if (exceptionPending(info.Env())) {
        return Napi::Value();
    }
    PendingPromise<Value> p = newPromise<Value>(info.Env());
    resolveAndRelease<Value>(p.tsfn, p.deferred, Value{sdkInfo()});
    return p.promise;
}

template <bool kSdk>
Napi::Value CaptureEnvelope(const Napi::CallbackInfo& info) {
    requireArgs(info, {napi_string, napi_object});
    const std::string text = info[0].As<Napi::String>().Utf8Value();
    const Object options = readObjectArgument(info[1]);
    (void)options;
    // Tested before newPromise, so returning here leaves no deferred or thread-safe function
    // behind.
    if (exceptionPending(info.Env())) {
        return Napi::Value();
    }
    PendingPromise<bool> p = newPromise<bool>(info.Env());
    const std::string bytes = base64Decode(text);
    if constexpr (kSdk) {
        // The size goes along because decoded bytes may contain zeros, which would cut a C string
        // short.
        ostrel_capture_envelope(ostrel_envelope_deserialize(bytes.data(), bytes.size()));
    }
    resolveAndRelease<bool>(p.tsfn, p.deferred, true);
    return p.promise;
}

Napi::Value SettleOnPool(const Napi::CallbackInfo& info) {
    requireArgs(info, {napi_number, napi_boolean});
    const double value = info[0].As<Napi::Number>().DoubleValue();
    const bool race = info[1].As<Napi::Boolean>().Value();
    (void)race;
    if (exceptionPending(info.Env())) {
        return Napi::Value();
    }
    PendingPromise<long> p = newPromise<long>(info.Env());
    // The job carries copies of the handles and no env, since a pool thread must not make calls
    // that need one. The cast drops the fraction: 3.7 settles as 3.
    SettlePool::instance().push(PoolJob{p.tsfn, p.deferred, static_cast<long>(value)});
    return p.promise;
}

void StartPool(const Napi::CallbackInfo& info) {
    SettlePool::instance().start(static_cast<size_t>(info[0].As<Napi::Number>().DoubleValue()));
}

void StopPool(const Napi::CallbackInfo& /*info*/) {
    SettlePool::instance().stop();
}

// Chosen for callbacks returning void; the overload below takes those returning Napi::Value.
// Passing the callback as a template argument lets the compiler pick by its signature.
template <Napi::Function::VoidCallback cb>
Napi::PropertyDescriptor method(Napi::Env env, const char* name) {
    return Napi::PropertyDescriptor::Value(name, Napi::Function::New<cb>(env, name), napi_default);
}

template <Napi::Function::Callback cb>
Napi::PropertyDescriptor method(Napi::Env env, const char* name) {
    return Napi::PropertyDescriptor::Value(name, Napi::Function::New<cb>(env, name), napi_default);
}

// The flag reaches setTag, setContext and captureEnvelope; the other entries are the same
// functions in both tables, and both tables drive the same SettlePool instance.
template <bool kSdk>
Napi::Object makeMethods(Napi::Env env) {
    Napi::Object object = Napi::Object::New(env);
    object.DefineProperties({
        method<Noop>(env, "enableNativeFramesTracking"),
        method<SetTag<kSdk>>(env, "setTag"),
        method<AddBreadcrumb>(env, "addBreadcrumb"),
        method<SetContext<kSdk>>(env, "setContext"),
        method<StartProfiling>(env, "startProfiling"),
        method<FetchNativeSdkInfo>(env, "fetchNativeSdkInfo"),
        method<CaptureEnvelope<kSdk>>(env, "captureEnvelope"),
        method<EchoObject>(env, "echoObject"),
        method<SettleOnPool>(env, "settleOnPool"),
        method<StartPool>(env, "startPool"),
        method<StopPool>(env, "stopPool"),
    });
    return object;
}

}  // namespace
}  // namespace bench

static Napi::Object initBenchNapi(Napi::Env env, Napi::Object exports) {
    exports.Set("module", bench::makeMethods<true>(env));
    exports.Set("bare", bench::makeMethods<false>(env));
    return exports;
}

NODE_API_MODULE(bench_napi, initBenchNapi)
