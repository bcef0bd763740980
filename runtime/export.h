#pragma once

// The library is built with hidden visibility; only what carries ORLITH_EXPORT
// is visible to the host application.
#define ORLITH_EXPORT __attribute__((visibility("default")))
