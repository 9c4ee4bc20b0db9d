"""Programs of the kinds people write, and the check of the calls whose shape their source decides."""
