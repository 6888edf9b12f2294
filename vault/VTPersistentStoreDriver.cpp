#include "vault/VTPersistentStoreDriver.h"

#include <stdexcept>
#include <string>

void VTRaiseNotImplemented(const char* selectorName) {
  throw std::logic_error(std::string("This method has not been implemented: ") + selectorName);
}

bool VTPersistentStoreDriver::fileExistsAtPath(const std::optional<std::string>&, const VTDriverDirectory&) {
  VTRaiseNotImplemented("fileExistsAtPath:directory:");
}

bool VTPersistentStoreDriver::createDirectory(const VTDriverDirectory&, std::optional<orv::Error>*) {
  VTRaiseNotImplemented("createDirectory:error:");
}

std::optional<orv::Date> VTPersistentStoreDriver::fileCreateDateAtPath(const std::optional<std::string>&,
                                                                       const VTDriverDirectory&) {
  VTRaiseNotImplemented("fileCreateDateAtPath:directory:");
}

bool VTPersistentStoreDriver::removeItemAtPath(const std::string&, const VTDriverDirectory&,
                                               std::optional<orv::Error>*) {
  VTRaiseNotImplemented("removeItemAtPath:directory:error:");
}

std::optional<std::vector<std::string>> VTPersistentStoreDriver::contentsOfDirectory(const VTDriverDirectory&,
                                                                                     std::optional<orv::Error>*) {
  VTRaiseNotImplemented("contentsOfDirectory:error:");
}

std::optional<orv::Bytes> VTPersistentStoreDriver::readDataAtPath(const std::string&, const VTDriverDirectory&) {
  VTRaiseNotImplemented("readDataAtPath:directory:");
}

bool VTPersistentStoreDriver::writeData(const orv::Bytes&, const std::string&, const VTDriverDirectory&,
                                        std::optional<orv::Error>*) {
  VTRaiseNotImplemented("writeData:toPath:directory:error:");
}
