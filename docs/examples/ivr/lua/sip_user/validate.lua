-- Digest passwords of the SIP users, from "user password id" lines in
-- users.txt in the working directory (kept out of the scripts). The id
-- becomes the user's channel id.
local user = jsonstr:match('"user":"([^"]*)"')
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
