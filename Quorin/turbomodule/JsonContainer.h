// A JSON container type of the bridge's vocabulary. Here it serves only as a parameter type
// identity that accepts every script value (NativeToJSTypeMap.h); no code creates one.
#pragma once

#include <memory>

namespace utils::json {

class JsonContainer {
  public:
    virtual ~JsonContainer();

    class KeyIterator {
      public:
        virtual ~KeyIterator();

      private:
        std::shared_ptr<void> impl_;
    };

  private:
    std::shared_ptr<void> impl_;
};

}  // namespace utils::json
