#pragma once
// Backend addresses: the "external" section of config.json.
#include <memory>
#include <string>
#include <type_traits>

#include "lib/configuration/fields.hpp"

namespace qf::app::config::external {

// The central API (plaintext gRPC); only Address is dialled.
struct GRPC {
  std::string Network;
  std::string Address;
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
