#pragma once
// Reader of PyTorch checkpoints (torch.save zip archives, as pytorch_model.bin): the zip
// directory (with zip64), the pickled state dict, and each tensor's storage, honouring size,
// stride and offset. The pickle is interpreted, never executed: only the few globals a state
// dict uses are accepted (OrderedDict, _rebuild_tensor_v2, the storage types), anything else
// is refused. Float32 tensors only.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace ombrel::gliner {

struct CheckpointTensor {
    std::vector<std::int64_t> shape;
    std::vector<float> data;  // contiguous, C order
};

// Throws ModelError naming the file and the fault.
std::map<std::string, CheckpointTensor> read_torch_checkpoint(const std::filesystem::path& path);

}  // namespace ombrel::gliner
