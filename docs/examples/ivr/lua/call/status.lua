-- Every state change of a call; nothing to do with it here.
return '{}'
