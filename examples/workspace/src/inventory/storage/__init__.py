"""Where a store keeps its stock between runs."""
