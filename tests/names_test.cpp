// filled in with the name tables
