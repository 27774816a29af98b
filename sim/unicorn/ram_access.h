// Guest loads from and stores to an engine's RAM served from the host memory mapped there, without
// Unicorn's slow path, when the generated code's load and store helpers are called for it
// (ram_access.cpp).
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>

namespace varnel::sim::unicorn {

// Declares [base, base + size) of `uc` mapped by uc_mem_map_ptr on `host` (at most 4 blocks an
// engine): an aligned load there, and an aligned store while no code has been translated from memory
// a store may reach (ram_stores.h), with no memory hook of its kind in the engine and the mapped
// block's permissions allowing it, reads or writes the host memory directly. The blocks are looked at
// in the order declared; the declarations of an engine end when it closes.
void serve_memory_directly(uc_engine* uc, std::uint64_t base, std::uint64_t size, std::uint8_t* host);

// Called by the wraps of the load and store helpers of 1, 2 and 4 bytes (mmio_dispatch.cpp): true when
// the access was served. `env` is the helper's CPU state, `oi` its operation index.
template <unsigned Size>
bool load_directly(void* env, std::uint32_t addr, std::uint32_t oi, std::uint64_t& value);
template <unsigned Size>
bool store_directly(void* env, std::uint32_t addr, std::uint64_t value, std::uint32_t oi);

// The engine's declarations are dropped (the wrap of uc_close, mapping_cache.cpp).
void engine_closed(const uc_engine* uc);

// Changes with every change of any engine's mappings (mapping_cache.cpp).
std::uint64_t mapping_generation();

}  // namespace varnel::sim::unicorn
