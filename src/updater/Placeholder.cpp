// Placeholder until this folder has code of its own.
namespace { [[maybe_unused]] int keep_updater = 0; }
