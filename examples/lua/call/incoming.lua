-- An inbound call from an authenticated user: a call to another user's
-- extension rings that user; any other number reaches the menu.
local pbx = dofile("lua/pbx/lib.lua")
local to = pbx.field(jsonstr, "to")
local from = pbx.plain(pbx.field(jsonstr, "from"))
local id = pbx.new_id()
pbx.set(id, "from", from)
if to ~= from and pbx.user(to) then
  pbx.set(id, "dial_to", to)
  pbx.set(id, "after_dial", "bye")
  pbx.set(id, "step", "dial")
  pbx.log(id, from .. " calls " .. to)
else
  pbx.set(id, "after_dial", "menu")
  pbx.set(id, "step", "menu")
  pbx.log(id, from .. " reaches the menu")
end
return '{"call_id":"' .. id .. '","code":200,"reason":"OK"}'
