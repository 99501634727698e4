// The command-line layer.
