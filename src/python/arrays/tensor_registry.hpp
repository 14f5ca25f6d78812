// The Python layer's numbered tensor pools: one TensorPool per pool id.
// Pool 1 holds every Tensor made by a constructor, a factory, from_numpy or a
// numpy computation; the registry keeps it until the interpreter exits, so
// that fresh tensors in a loop never open and remove its file each time. The
// shared pool of images, point clouds and depth images is kept the same way
// once the process has made one.
// Every other pool stays while anybody holds it (a Tensor, a TensorPool
// object): the registry only points at it. Once the last holder goes, at the
// latest when the interpreter finalises, the pool goes, and the process that
// held it last removes its file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "memory/pool_layout.hpp"
#include "memory/tensor_pool.hpp"

namespace tavik::py {

// The pool every Tensor constructor and numpy result allocates in.
inline constexpr uint32_t kDefaultTensorPool = 1;

// How registry_pool treats a pool file of the id that exists: opened with the
// geometry its header states (the caller gave none, or only part of one), or
// joined only when it has the geometry given (the caller gave all of it).
enum class Geometry { OfTheFile, Required };

// The pool of `pool_id`. An existing file is opened with its own geometry
// (Geometry::OfTheFile), or joined only with `config`'s (Required); where
// there is none, a pool is created with `config`, or without one with 1 GiB,
// 1024 slots and 64-byte alignment. A pool somebody in the process still
// holds is returned as it is. nullptr with the error of raise_pool_not_made
// set on failure; the registry is then unchanged.
std::shared_ptr<TensorPool> registry_pool(uint32_t pool_id, const TensorPoolConfig* config = nullptr,
                                          Geometry geometry = Geometry::OfTheFile);

// The pool of `pool_id` that somebody in the process holds, or nullptr.
std::shared_ptr<TensorPool> registry_pool_held(uint32_t pool_id);

// Raises RuntimeError "Failed to create tensor pool: <e>. Common causes: pool
// size too large, insufficient system memory, or invalid tensor dimensions",
// followed by `advice`, or without one by what to do about a resource that
// ran out.
void raise_pool_not_made(const TavikError& e, const std::string& advice = {});

// The pool that new values of `pool`'s id go to once this process no longer
// holds `pool`'s file (TensorPool::held_here): the registry's, its file opened
// anew (made anew, with `pool`'s geometry, where it is gone). nullptr with the
// error set as registry_pool sets it.
std::shared_ptr<TensorPool> registry_pool_instead_of(const TensorPool& pool);

// Keeps the shared pool of images, point clouds and depth images until the
// interpreter exits, so that a fresh image in a loop does not create and
// remove the pool file each time. Called with the interpreter lock held before
// such a value is allocated; a pool that cannot be had is left to the
// allocation to report.
void keep_image_pool();

// The pool of `pool_id` for a descriptor made elsewhere: the registry's, or
// the existing file opened with its own geometry (and kept). Never creates a
// file: a descriptor of a pool that does not exist names no data. nullptr
// with ValueError set when the pool cannot be opened.
std::shared_ptr<TensorPool> registry_pool_for_descriptor(uint32_t pool_id);

// The numbered pools that are still alive in this process.
std::vector<std::shared_ptr<TensorPool>> live_numbered_pools();

}  // namespace tavik::py
