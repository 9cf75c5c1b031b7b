#pragma once
// The copy backend: a linked git worktree carrying the source's uncommitted
// state, or a plain recursive copy keeping permission bits and times.
#include <string>
#include <vector>

#include "vorn-iso/lib.hpp"

namespace vorn::iso {

class RcopyBackend final : public IsoBackend {
 public:
  IsoBackendKind kind() const override { return IsoBackendKind::Rcopy; }
  IsoProbe probe() const override { return {std::nullopt, true}; }
  IsoStatus start(const std::string& lower, const std::string& merged) const override;
  IsoStatus stop(const std::string& merged) const override;
};

// Copies the entries of directory `src` into the existing directory `dst`.
IsoStatus copy_tree(const std::string& src, const std::string& dst);

}  // namespace vorn::iso
