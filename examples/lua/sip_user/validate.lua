-- The user database for digest authentication: users.txt beside lua/,
-- "user password id" lines, made by examples/run at its first run (mode
-- 0600). The id is the user's channel, which dial.lua calls.
local pbx = dofile("lua/pbx/lib.lua")
local password, id = pbx.user(jsonstr:match('"user":"([^"]*)"'))
if not password then return '{}' end
return '{"password":"' .. password .. '","id":' .. id .. '}'
