// filled in with the wheel commands
