// Chooses the GSM 06.10 decoder at build time.
#include "platform/gsm_record.h"

#include "platform/gsm610.h"
#if VELMORA_WINDOWS_ACM
#include <cstdio>

#include "platform/windows/acm_gsm.h"
#endif

namespace velmora {

std::vector<int16_t> decodeGsmRecord(uint32_t rate, uint32_t averageBytesPerSecond, const uint8_t* gsmData,
                                     size_t byteCount) {
#if VELMORA_WINDOWS_ACM
    std::vector<int16_t> samples;
    if (decodeGsmWithCodecManager(rate, averageBytesPerSecond, gsmData, byteCount, samples)) return samples;
    // A system without the GSM 6.10 codec still plays the piece: our own
    // decoder gives the same samples.
    static bool noted = false;
    if (!noted) std::fprintf(stderr, "velmora: the codec manager cannot decode GSM 6.10 here; using the built-in decoder\n");
    noted = true;
#else
    (void)rate;
    (void)averageBytesPerSecond;
#endif
    return decodeGsm610(gsmData, byteCount);
}

}  // namespace velmora
