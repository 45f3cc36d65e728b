#include "platform/audio/ComplexFFT.h"

#include <kiss_fft.h>

#include <cstdlib>

namespace tollan {

static_assert(sizeof(kiss_fft_cpx) == sizeof(std::complex<float>),
              "KissFFT must be built for float samples");

struct ComplexFFT::Setup {
  kiss_fft_cfg cfg = nullptr;
  ~Setup() { kiss_fft_free(cfg); }
};

ComplexFFT::ComplexFFT(int size) : size_(size), setup_(std::make_unique<Setup>()) {
  setup_->cfg = kiss_fft_alloc(size, /*inverse_fft=*/0, nullptr, nullptr);
  if (!setup_->cfg)
    std::abort();  // Out of memory for a few kilobytes: nothing sensible is left to do.
}

ComplexFFT::~ComplexFFT() = default;

void ComplexFFT::forward(const std::complex<float>* in, std::complex<float>* out) const {
  // std::complex<float> is laid out as float[2], the same as kiss_fft_cpx.
  kiss_fft(setup_->cfg, reinterpret_cast<const kiss_fft_cpx*>(in),
           reinterpret_cast<kiss_fft_cpx*>(out));
}

}  // namespace tollan
