// A forward complex discrete Fourier transform of a fixed power-of-two size, without scaling:
// X[k] = sum over n of x[n] e^(-2 pi i k n / N). The spectrogram and the periodicity analyzer run
// one per frame; the set-up is made once per size and reused.
//
//   ComplexFFT fft(1024);
//   fft.forward(in.data(), out.data());   // 1024 complex values each
//
// One object is not safe to use from two threads at once.
#pragma once

#include <complex>
#include <memory>

namespace tollan {

class ComplexFFT {
 public:
  explicit ComplexFFT(int size);
  ~ComplexFFT();
  ComplexFFT(const ComplexFFT&) = delete;
  ComplexFFT& operator=(const ComplexFFT&) = delete;

  int size() const { return size_; }

  // `in` and `out` hold size() values each and must not overlap.
  void forward(const std::complex<float>* in, std::complex<float>* out) const;

 private:
  struct Setup;
  int size_;
  std::unique_ptr<Setup> setup_;
};

}  // namespace tollan
