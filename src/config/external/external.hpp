#pragma once
// Backend addresses: the "external" section of config.json.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "lib/configuration/fields.hpp"

namespace qf::app::config::external {

// The central API (plaintext gRPC); only Address is dialled.
struct GRPC {
  std::string Network;
  std::string Address;
  // Calls in flight at once across the process; 0 or 1: one.
  std::int64_t MaxConcurrentCalls = 0;
  // Time limit of one call; 0: none.
  std::chrono::nanoseconds CallTimeout{0};
};

// The single Kafka broker; only Address is used.
struct Kafka {
  std::string Network;
  std::string Address;
};

// The dial target of every Redis connection of the pool.
struct Redis {
  std::string Network;
  std::string Address;
};

// A missing section leaves its reference absent.
struct External {
  std::unique_ptr<external::GRPC> GRPC;
  std::unique_ptr<external::Kafka> Kafka;
  std::unique_ptr<external::Redis> Redis;
};

const qf::configuration::Table& ConfigFields(std::type_identity<GRPC>);
const qf::configuration::Table& ConfigFields(std::type_identity<Kafka>);
const qf::configuration::Table& ConfigFields(std::type_identity<Redis>);
const qf::configuration::Table& ConfigFields(std::type_identity<External>);

}  // namespace qf::app::config::external
