-- A call arrives: the IVR takes calls to 100 and names each one; other
-- numbers are refused.
local to = jsonstr:match('"to":"([^"]*)"')
local f = assert(io.open("/dev/urandom", "rb"))
local id = "ivr-" .. (f:read(6):gsub(".", function(c)
  return string.format("%02x", c:byte())
end))
f:close()
if to ~= "100" then
  return '{"call_id":"' .. id .. '","code":404,"reason":"Not Found"}'
end
return '{"call_id":"' .. id .. '","code":200,"reason":"OK"}'
