/*
 * Defines the default destructors of the container and its key iterator.
 */
#include "Quorin/turbomodule/JsonContainer.h"

namespace utils::json {

JsonContainer::~JsonContainer() = default;
JsonContainer::KeyIterator::~KeyIterator() = default;

}  // namespace utils::json
