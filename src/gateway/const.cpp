#include "gateway/const.hpp"

namespace qf::gateway {

std::string String(ClientType t) {
  switch (t) {
    case ClientType::MEMBER: return "MEMBER";
    case ClientType::PROBE: return "PROBE";
  }
  return {};
}

}  // namespace qf::gateway
