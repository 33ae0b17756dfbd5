#include "logging/Log.h"

#include <array>
#include <cstddef>
#include <exception>

#include "kelm/log-inl.h"

namespace kelm::detail {

// Constant-initialised: usable before any dynamic initialisation, released at exit.
CxxLogger<> turboModuleLogger("QuorinScript.TurboModule");

}  // namespace kelm::detail

namespace logging {

namespace {

using kelm::detail::LogLevel;

kelm::detail::View<kelm::iface::com::tarsel::kelm::ILogger> GetModuleLogger(
    const kelm::detail::CxxLogger<>::Use& use) noexcept {
    try {
        return use.GetLogger();
    } catch (...) {
        // A failure to reach the platform logger ends the process; terminating inside the
        // handler keeps the exception current, so the terminate handler can report it.
        std::terminate();
    }
}

}  // namespace

void log(int level, const std::string& message) {
    static constexpr std::array<LogLevel, 4> kLevels{0, 1, 2, 3};
    const LogLevel platform_level =
        kLevels.at(static_cast<size_t>(static_cast<std::ptrdiff_t>(level)));
    // From here until the line is written, the module logger's release at exit waits for this call.
    const kelm::detail::CxxLogger<>::Use use(kelm::detail::turboModuleLogger);
    const auto logger = GetModuleLogger(use);
    if (!logger)
        return;  // the module logger was released at exit: write nothing
    kelm::detail::LogMessage<> line(logger, platform_level);
    if (!kelm::detail::IsEnabled(logger, platform_level))
        return;
    line.GetStream({}) << message;
}

}  // namespace logging
