#pragma once

#include "service/json_records.h"

namespace furigana {

// Sets up glibc's allocator for a service that lives long and now and then
// answers a text of megabytes. Call once at start-up, before other threads.
void ConfigureAllocator();

// The handler of POST "/convert" followed, after a large text, by handing the
// free pages that its conversion left in the allocator back to the system.
Output HandleConvertAndReleaseMemory(const Input& input);

}  // namespace furigana
