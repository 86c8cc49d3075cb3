-- Password of the user who sent the request's credentials, from a
-- ten-entry table as in the switch's validate script of the same
-- benchmark: users u<n> have password pw<n mod 10>; the call
-- benchmark's caller "alice" has "secret".
local pw = {"pw0", "pw1", "pw2", "pw3", "pw4", "pw5", "pw6", "pw7", "pw8",
            "pw9"}

function password()
	local user = KSR.pv.get("$au")
	if user == "alice" then
		KSR.pv.sets("$var(pw)", "secret")
		return 1
	end
	local id = tonumber(string.match(user or "", "^u(%d+)$"))
	if not id then
		KSR.pv.sets("$var(pw)", "")
		return -1
	end
	KSR.pv.sets("$var(pw)", pw[id % 10 + 1])
	return 1
end
