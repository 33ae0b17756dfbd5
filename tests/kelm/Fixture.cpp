#include "Fixture.h"

#include "logging/Log.h"

namespace kelm_test {
namespace {

// The module logger caches its platform logger for the life of the process. Looking it up once
// before any test (with the level disabled, so nothing is written) makes that one reference part
// of every test's baseline.
class ModuleLoggerWarmUp : public ::testing::Environment {
  public:
    void SetUp() override {
        KelmTestSetEcho(0);
        KelmTestSetLevelEnabled(0, 0);
        logging::log(0, "");
        KelmTestReset();
    }
};

const auto* const kWarmUp = ::testing::AddGlobalTestEnvironment(new ModuleLoggerWarmUp);

}  // namespace
}  // namespace kelm_test
