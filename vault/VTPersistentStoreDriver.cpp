#include "vault/VTPersistentStoreDriver.h"

#include <stdexcept>
#include <string>

void VTRaiseNotImplemented(const char* selectorName) {
  throw std::logic_error(std::string("This method has not been implemented: ") + selectorName);
}
