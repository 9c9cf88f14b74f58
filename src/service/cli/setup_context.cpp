/*
 * Fills a SetupContext with this machine's real functions, the process console, the process
 * journal and the filter removal. Several members take a platform function as it is; lambdas adapt
 * the outer route clean-up and the sleep. The clock and the limits keep the defaults of the
 * struct.
 */
#include "service/cli/setup_context.hpp"

#include <thread>

#include "connection/uplinks/outer_route.hpp"
#include "platform/net/net_tables.hpp"
#include "platform/product_folders.hpp"
#include "platform/protected_dir.hpp"
#include "platform/tree_removal.hpp"
#include "service/cli/protection_removal.hpp"
#include "service/startup.hpp"

namespace ovrim::service {

namespace {

common::Result<std::filesystem::path> validated_service_program() {
  if (auto valid = validate_service_install(); !valid) return std::move(valid).error();
  // Reached only when validation succeeded; the path is then built from the installation folder
  // and the fixed file name, not asked of the process.
  auto folder = platform::install_dir();
  if (!folder) return std::move(folder).error();
  return *folder / std::string(kServiceProgramFile);
}

}  // namespace

SetupContext system_setup_context() {
  SetupContext context;
  context.console = process_console();
  context.validate_install = validated_service_program;
  context.install_dir = platform::install_dir;
  context.data_dir = platform::service_data_dir;
  context.create_protected_directory = platform::create_protected_directory;
  context.verify_protected_path = platform::verify_protected_path;
  context.read_path_attributes = platform::read_path_attributes;
  context.journal = process_setup_journal();
  context.open_service_manager = platform::open_service_manager;
  context.protection = filtering_protection_removal();
  // Binds the system's network tables and path check, leaving the caller to name the routing
  // folder; replacing the context's verify_protected_path does not change this one.
  context.clear_stale_outer_route = [](const std::filesystem::path& routing_folder) {
    connection::clear_stale_outer_route(platform::net::system_net_tables(), routing_folder,
                                        platform::verify_protected_path);
  };
  context.remove_folder_tree = platform::remove_folder_tree;
  context.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return context;
}

}  // namespace ovrim::service
