// Whether this test binary is a sanitizer build. Quality figures (PSNR and
// jitter beside ffmpeg's filters) come from the release build: under the
// sanitizers they take minutes and check nothing the other tests do not.
#pragma once

namespace testpic {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

}  // namespace testpic
