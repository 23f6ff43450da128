// lumo: opening, reading and checking model files (see model_file.hpp).
#include "lumo/onnx/model_file.hpp"

#include "lumo/common/error.hpp"
#include "lumo/common/library_loader.hpp"
#include "lumo/common/sql_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace lumo {
namespace onnx {

namespace {

//! ONNX Runtime parses at most 2 GiB of protobuf: a larger file is refused before a byte of it is read.
constexpr int64_t kMaxModelBytes = (int64_t(1) << 31) - 1;
//! The newest IR version the ONNX format defines (IR_VERSION of its schema); versions run from 1.
constexpr uint64_t kMaxIrVersion = 14;

//! A model file opened for reading; closed when it goes out of scope.
struct OpenFile {
	int fd = -1;
	int64_t size = 0;

	~OpenFile() {
		if (fd >= 0) {
			close(fd);
		}
	}
};

void Open(OpenFile &file, const std::string &path, const std::string &context) {
	CheckPathText(context + ": the model path", path);
	file.fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
	if (file.fd < 0) {
		ThrowInvalid(context + ": cannot open the model file " + path + " (" + std::strerror(errno) + ")");
	}
	struct stat info;
	if (fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
		ThrowInvalid(context + ": the model path " + path + " is not a regular file");
	}
	file.size = static_cast<int64_t>(info.st_size);
	if (file.size > kMaxModelBytes) {
		ThrowInvalid(context + ": the model file is larger than the 2 GiB limit on ONNX models (" +
		             std::to_string(file.size) + " bytes)");
	}
}

//! The wire types of protobuf that a ModelProto's fields use.
enum class Wire : uint8_t { VARINT = 0, LENGTH = 2 };

//! ModelProto's fields, by number, and the wire type each is written with.
bool ModelField(uint64_t number, Wire &wire) {
	switch (number) {
	case 1: // ir_version
	case 5: // model_version
		wire = Wire::VARINT;
		return true;
	case 2:  // producer_name
	case 3:  // producer_version
	case 4:  // domain
	case 6:  // doc_string
	case 7:  // graph
	case 8:  // opset_import
	case 14: // metadata_props
	case 20: // training_info
	case 25: // functions
	case 26: // configuration
		wire = Wire::LENGTH;
		return true;
	default:
		return false;
	}
}

//! Reads a base-128 varint of at most ten bytes from `bytes[0, end)` at `pos`; false when it is cut or too long.
bool ReadVarint(const unsigned char *bytes, size_t end, size_t &pos, uint64_t &value) {
	value = 0;
	for (int shift = 0; shift < 70 && pos < end; shift += 7) {
		unsigned char byte = bytes[pos++];
		if (shift == 63 && byte > 1) {
			return false;
		}
		value |= uint64_t(byte & 0x7F) << shift;
		if (!(byte & 0x80)) {
			return true;
		}
	}
	return false;
}

} // namespace

std::string ReadModelFile(const std::string &path, const std::string &context) {
	OpenFile file;
	Open(file, path, context);
	std::string bytes;
	bytes.resize(static_cast<size_t>(file.size));
	size_t done = 0;
	while (done < bytes.size()) {
		auto n = read(file.fd, &bytes[done], bytes.size() - done);
		if (n < 0 && errno == EINTR) {
			continue;
		}
		if (n <= 0) {
			ThrowInvalid(context + ": could not read the model file " + path);
		}
		done += static_cast<size_t>(n);
	}
	return bytes;
}

void CheckModelFormat(const std::string &path, const std::string &context) {
	OpenFile file;
	Open(file, path, context);
	auto refuse = [&](const std::string &why) {
		ThrowInvalid(context + ": the file " + QuoteLiteral(Excerpt(path, 0, 200)) + " is not an ONNX model (" + why +
		             ")");
	};
	uint64_t ir_version = 0;
	bool has_graph = false, has_opset = false;
	int64_t pos = 0;
	while (pos < file.size) {
		// A field's head is its tag and, for a length-delimited field, its length: two varints of at most ten bytes.
		unsigned char head[20];
		auto got = pread(file.fd, head, sizeof(head), pos);
		if (got <= 0) {
			refuse("it could not be read at byte " + std::to_string(pos));
		}
		size_t at = 0, end = static_cast<size_t>(got);
		uint64_t tag = 0, value = 0;
		Wire wire;
		if (!ReadVarint(head, end, at, tag) || !ModelField(tag >> 3, wire) || (tag & 7) != uint64_t(wire)) {
			refuse("byte " + std::to_string(pos) + " does not start a field of a model");
		}
		if (!ReadVarint(head, end, at, value)) {
			refuse("field " + std::to_string(tag >> 3) + " at byte " + std::to_string(pos) +
			       " is cut short or holds a malformed number");
		}
		pos += static_cast<int64_t>(at);
		if (wire == Wire::LENGTH) {
			if (value > uint64_t(file.size - pos)) {
				refuse("field " + std::to_string(tag >> 3) + " runs past the end of the file");
			}
			pos += static_cast<int64_t>(value);
		}
		auto number = tag >> 3;
		if (number == 1) {
			ir_version = value;
		}
		has_graph |= number == 7;
		has_opset |= number == 8;
	}
	if (ir_version < 1 || ir_version > kMaxIrVersion) {
		refuse(ir_version == 0 ? std::string("it names no IR version")
		                       : "IR version " + std::to_string(ir_version) + " is not one of 1 to " +
		                             std::to_string(kMaxIrVersion));
	}
	if (!has_graph) {
		refuse("it holds no graph");
	}
	if (ir_version >= 3 && !has_opset) {
		refuse("it names no operator set");
	}
}

} // namespace onnx
} // namespace lumo
