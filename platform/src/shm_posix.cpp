/*
 * Wraps a named section object as a block of shared memory. Create and Open both get the object
 * from detail::NamedObject, and the SharedMemory keeps it for its whole life, so Data and Size
 * only ask that object for its payload. ReadSharedMemoryOf takes an owner and a name instead, and
 * fills the caller's buffer without building a SharedMemory.
 */
#include "named_object_posix.h"
#include "rix/platform/sync.h"

namespace rix::platform {

struct SharedMemory::Impl {
  std::unique_ptr<detail::NamedObject> object;
};

SharedMemory::SharedMemory(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SharedMemory::~SharedMemory() = default;

std::shared_ptr<SharedMemory> SharedMemory::Create(std::string_view name, size_t size,
                                                   uint32_t* error, ObjectAccess access) {
  if (size == 0) {
    SetLastError(kErrInvalidParameter);
    if (error != nullptr) *error = kErrInvalidParameter;
    return nullptr;
  }
  bool created = false;
  // A new file reads as zeros: no initialisation needed.
  auto object = detail::NamedObject::Create(name, detail::ObjectKind::kSection, size, {}, &created,
                                            error, access);
  if (!object) return nullptr;
  // Finding an existing object still counts as success: the caller gets a usable pointer, and only
  // the code tells the two cases apart. Check for kErrAlreadyExists before relying on zeroed
  // contents.
  const uint32_t code = created ? kErrSuccess : kErrAlreadyExists;
  SetLastError(code);
  if (error != nullptr) *error = code;
  return std::make_shared<SharedMemory>(std::make_unique<Impl>(Impl{std::move(object)}));
}

std::shared_ptr<SharedMemory> SharedMemory::Open(std::string_view name, size_t size,
                                                 uint32_t* error) {
  auto object = detail::NamedObject::Open(name, detail::ObjectKind::kSection, size, error);
  if (!object) return nullptr;
  SetLastError(kErrSuccess);
  if (error != nullptr) *error = kErrSuccess;
  return std::make_shared<SharedMemory>(std::make_unique<Impl>(Impl{std::move(object)}));
}

void* SharedMemory::Data() const { return impl_->object->Payload(); }

size_t SharedMemory::Size() const { return impl_->object->PayloadSize(); }

uint32_t ReadSharedMemoryOf(uint32_t owner, std::string_view name, void* buffer, size_t size) {
  return detail::NamedObject::ReadPayload(owner, name, detail::ObjectKind::kSection, buffer, size);
}

}  // namespace rix::platform
