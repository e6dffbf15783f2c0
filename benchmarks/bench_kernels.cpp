// The three distance kernels, float and double, n = 16..1024: vector path against the callers' scalar loop.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sorvan/base/kernels.hpp"
#include "sorvan/base/random.hpp"

namespace {

namespace kernels = sorvan::kernels;

// Times the vector and scalar versions of three kernels on the same fixed inputs, so that their
// rates can be compared directly. main passes each operation, in float and double, to
// register_kernel, which wraps the two function pointers in lambdas that the library calls later
// with a size. Both lambdas end in run, which builds its inputs before the timed loop.
// Registration has to come before RunSpecifiedBenchmarks, which runs only what is registered by
// then.
template <class T>
std::vector<T> values(std::size_t n, std::uint64_t seed) {
    sorvan::SplitMix64 rng(seed);
    std::vector<T> v(n);
    // Drawn in double and cast last, so the float and double runs see the same numbers up to
    // rounding; a draw of 0.25 becomes -0.5.
    for (auto& x : v) x = static_cast<T>(rng.uniform() * 2.0 - 1.0);
    return v;
}

// Runs `reduce` over two fixed slices of state.range(0) values.
template <class T, class Reduce>
void run(benchmark::State& state, Reduce reduce) {
    const auto n = static_cast<std::size_t>(state.range(0));
    // The seeds differ because equal slices would make every difference zero.
    const auto a = values<T>(n, 1);
    const auto b = values<T>(n, 2);
    const std::span<const T> sa(a), sb(b);
    for (auto _ : state) {
        // The inputs never change between iterations, so without these barriers and the one on v
        // the compiler could compute the reduction once or drop it.
        benchmark::DoNotOptimize(sa.data());
        benchmark::DoNotOptimize(sb.data());
        auto v = reduce(sa, sb);
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

template <class T>
void register_kernel(const std::string& op, const std::string& type,
                     T (*vector)(std::span<const T>, std::span<const T>),
                     T (*scalar)(std::span<const T>, std::span<const T>)) {
    // Captured by value, as the parameters are gone when the benchmark runs. The sizes double from
    // 16 to 1024, seven in all.
    benchmark::RegisterBenchmark(("vector/" + op + "/" + type).c_str(),
                                 [vector](benchmark::State& state) {
                                     // Tested when the benchmark runs, so the vector entries stay
                                     // listed and report an error.
                                     if (!kernels::has_vector_path()) {
                                         state.SkipWithError("no AVX2+FMA vector path in this process");
                                         return;
                                     }
                                     run<T>(state, vector);
                                 })
        ->RangeMultiplier(2)
        ->Range(16, 1024);
    benchmark::RegisterBenchmark(("scalar/" + op + "/" + type).c_str(),
                                 [scalar](benchmark::State& state) { run<T>(state, scalar); })
        ->RangeMultiplier(2)
        ->Range(16, 1024);
}

}  // namespace

int main(int argc, char** argv) {
    register_kernel<float>("sq_euclidean", "float", kernels::simd_sq_euclidean<float>,
                           kernels::scalar_sq_euclidean<float>);
    register_kernel<double>("sq_euclidean", "double", kernels::simd_sq_euclidean<double>,
                            kernels::scalar_sq_euclidean<double>);
    register_kernel<float>("manhattan", "float", kernels::simd_manhattan<float>, kernels::scalar_manhattan<float>);
    register_kernel<double>("manhattan", "double", kernels::simd_manhattan<double>,
                            kernels::scalar_manhattan<double>);
    register_kernel<float>("dot", "float", kernels::simd_dot<float>, kernels::scalar_dot<float>);
    register_kernel<double>("dot", "double", kernels::simd_dot<double>, kernels::scalar_dot<double>);

    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows, so anything left over is a mistyped option.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
