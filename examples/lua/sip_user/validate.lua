-- The user database for digest authentication. Passwords are never kept in
-- scripts: put "user password id" lines in users.txt beside lua/.
local req = jsonstr
local user = req:match('"user":"([^"]*)"')
local f = io.open("users.txt", "r")
if not f or not user then return '{}' end
for line in f:lines() do
  local u, p, id = line:match("^(%S+)%s+(%S+)%s+(%d+)")
  if u == user then
    f:close()
    return '{"password":"' .. p .. '","id":' .. id .. '}'
  end
end
f:close()
return '{}'
